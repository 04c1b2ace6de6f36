#pragma once

// Zero-argument events with weakly held receivers.
//
// An event keeps a list of (receiver, function) entries. The receiver is a
// tl::Object held weakly: a receiver that died is skipped when the event
// fires and its entry is dropped. Rules:
//  1. add() of an entry already present (same receiver, equal function) does
//     nothing, so the list never holds duplicates;
//  2. remove() drops exactly the entry of that receiver and function; later
//     entries move up by one;
//  3. an entry removed while the event fires (by a handler) is not called
//     afterwards in that firing; entries added while firing wait for the next.
// Events are used on one thread; firing from a handler of the same event
// (re-entrant firing) is allowed and sees the list as it is then.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <typeinfo>
#include <vector>

#include "platform/klayout/Object.h"

namespace tl {

class event_function_base {
public:
    virtual ~event_function_base() = default;
    virtual void call(Object* receiver) const = 0;
    virtual bool equals(const event_function_base& other) const = 0;
};

// Calls a member function without arguments of the receiver.
template <class T>
class event_function : public event_function_base {
public:
    using method_type = void (T::*)();
    explicit event_function(method_type method) : method_(method) {}

    void call(Object* receiver) const override { (static_cast<T*>(receiver)->*method_)(); }
    bool equals(const event_function_base& other) const override {
        const auto* o = dynamic_cast<const event_function<T>*>(&other);
        return o != nullptr && o->method_ == method_;
    }

private:
    method_type method_;
};

class event {
public:
    event() = default;
    // Receivers belong to one event; copies start empty.
    event(const event&) {}
    event& operator=(const event&) { return *this; }

    template <class T>
    void add(T* receiver, void (T::*method)()) {
        add(receiver, std::make_shared<event_function<T>>(method));
    }
    void add(Object* receiver, std::shared_ptr<const event_function_base> function) {
        if (!receiver || !function) return;
        for (const auto& e : entries_) {
            if (!e->removed && e->receiver.get() == receiver && e->function->equals(*function)) return;
        }
        auto entry = std::make_shared<Entry>();
        entry->receiver.reset(receiver, false);
        entry->function = std::move(function);
        entries_.push_back(std::move(entry));
    }

    template <class T>
    void remove(T* receiver, void (T::*method)()) {
        remove(receiver, event_function<T>(method));
    }
    void remove(Object* receiver, const event_function_base& function) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!(*it)->removed && (*it)->receiver.get() == receiver && (*it)->function->equals(function)) {
                (*it)->removed = true;
                entries_.erase(it);
                return;
            }
        }
    }

    void clear() {
        for (auto& e : entries_) e->removed = true;
        entries_.clear();
    }

    // Entries in the list, dead receivers included until the next firing.
    std::size_t receivers() const { return entries_.size(); }
    // Live entries only.
    std::size_t live_receivers() const {
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->receiver.get() != nullptr; }));
    }

    void operator()() {
        const std::vector<std::shared_ptr<Entry>> firing = entries_;
        bool dead = false;
        for (const auto& e : firing) {
            if (e->removed) continue;
            Object* receiver = e->receiver.get();
            if (!receiver) {
                dead = true;
                continue;
            }
            e->function->call(receiver);
        }
        if (dead) {
            entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                          [](const auto& e) {
                                              if (e->receiver.get() != nullptr) return false;
                                              e->removed = true;
                                              return true;
                                          }),
                           entries_.end());
        }
    }

private:
    struct Entry {
        WeakOrSharedPtr receiver;
        std::shared_ptr<const event_function_base> function;
        bool removed = false;
    };

    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tl
