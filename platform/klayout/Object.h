#pragma once

// Objects that others may point at weakly or share.
//
// A tl::Object gets one control link on first use. A WeakOrSharedPtr holds
// that link: in weak mode it turns null when the object dies; in shared mode
// it counts as an owner, and the last shared holder to let go deletes the
// object. Pointer and count are atomic, so holders may be dropped on any
// thread; deleting an object while another thread dereferences it stays the
// caller's business.

#include <atomic>
#include <memory>
#include <mutex>

namespace tl {

class Object;

namespace detail {

struct ObjectLink {
    std::atomic<Object*> object{nullptr};
    std::atomic<long> shared{0};
};

}  // namespace detail

class Object {
public:
    Object() = default;
    // A copy is a new object: nobody points at it yet.
    Object(const Object&) {}
    Object& operator=(const Object&) { return *this; }
    virtual ~Object() {
        if (link_) link_->object.store(nullptr);
    }

private:
    friend class WeakOrSharedPtr;
    std::shared_ptr<detail::ObjectLink> link() const {
        std::lock_guard<std::mutex> lock(linkMutex_);
        if (!link_) {
            link_ = std::make_shared<detail::ObjectLink>();
            link_->object.store(const_cast<Object*>(this));
        }
        return link_;
    }

    mutable std::mutex linkMutex_;
    mutable std::shared_ptr<detail::ObjectLink> link_;
};

class WeakOrSharedPtr {
public:
    WeakOrSharedPtr() = default;
    explicit WeakOrSharedPtr(Object* object, bool shared = false) { reset(object, shared); }
    WeakOrSharedPtr(const WeakOrSharedPtr& other) { assign(other); }
    WeakOrSharedPtr& operator=(const WeakOrSharedPtr& other) {
        if (this != &other) {
            WeakOrSharedPtr keep(std::move(*this));
            assign(other);
        }
        return *this;
    }
    WeakOrSharedPtr(WeakOrSharedPtr&& other) noexcept : link_(std::move(other.link_)), shared_(other.shared_) {
        other.shared_ = false;
    }
    WeakOrSharedPtr& operator=(WeakOrSharedPtr&& other) noexcept {
        if (this != &other) {
            release();
            link_ = std::move(other.link_);
            shared_ = other.shared_;
            other.shared_ = false;
        }
        return *this;
    }
    ~WeakOrSharedPtr() { release(); }

    // Points at the object (null: at nothing); shared makes this an owner.
    void reset(Object* object, bool shared = false) {
        release();
        if (!object) return;
        link_ = object->link();
        shared_ = shared;
        if (shared_) link_->shared.fetch_add(1);
    }

    Object* get() const { return link_ ? link_->object.load() : nullptr; }
    bool is_shared() const { return shared_; }
    explicit operator bool() const { return get() != nullptr; }

private:
    void assign(const WeakOrSharedPtr& other) {
        link_ = other.link_;
        shared_ = other.shared_ && link_ != nullptr;
        if (shared_) link_->shared.fetch_add(1);
    }
    void release() {
        if (shared_ && link_ && link_->shared.fetch_sub(1) == 1) {
            Object* object = link_->object.exchange(nullptr);
            delete object;
        }
        link_.reset();
        shared_ = false;
    }

    std::shared_ptr<detail::ObjectLink> link_;
    bool shared_ = false;
};

// Typed forms; T derives from tl::Object.
template <class T>
class weak_ptr : public WeakOrSharedPtr {
public:
    weak_ptr() = default;
    explicit weak_ptr(T* object) : WeakOrSharedPtr(object, false) {}
    void reset(T* object) { WeakOrSharedPtr::reset(object, false); }
    T* get() const { return static_cast<T*>(WeakOrSharedPtr::get()); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
};

template <class T>
class shared_ptr : public WeakOrSharedPtr {
public:
    shared_ptr() = default;
    explicit shared_ptr(T* object) : WeakOrSharedPtr(object, true) {}
    void reset(T* object) { WeakOrSharedPtr::reset(object, true); }
    T* get() const { return static_cast<T*>(WeakOrSharedPtr::get()); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
};

}  // namespace tl
