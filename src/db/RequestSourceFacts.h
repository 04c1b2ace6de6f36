#pragma once

// Answers about a whole source table that every task of one cut request
// would otherwise find again by a walk of the whole table: whether some row
// could end step 1 on its own, whether the table's R*Tree names every row,
// which rows are curves, and the table's fingerprint. The first task to ask
// finds an answer, or the tasks asking at once share its parts; the others
// wait for it and take it, so that each task then reads only the rows
// meeting its own main field.
//
// Only for a request that holds the source file's write reservation from
// before its first task until after its last: nothing can change the table
// between two tasks' questions. The runner makes one per such request.
//
// It also keeps the connections to the source file that tasks have read
// through and let go of clean, for later tasks of the request to read
// through in turn (takeConnection); they close with it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
class ScopedSpatialiteDb;

class RequestSourceFacts {
public:
    RequestSourceFacts() = default;
    RequestSourceFacts(const RequestSourceFacts&) = delete;
    RequestSourceFacts& operator=(const RequestSourceFacts&) = delete;
    ~RequestSourceFacts();

    // Moves a kept connection to the file at path, with its SpatiaLite
    // cache, into db (which must hold none); false, db untouched, when none
    // is kept. The connection has read the file before: SQLite keeps its
    // schema and the pages it read while the file stays unchanged, so a task
    // reading through it neither sets SpatiaLite up nor reads the schema
    // again.
    bool takeConnection(const std::string& path, ScopedSpatialiteDb& db);

    // Keeps db's connection to the file at path for a later takeConnection,
    // db then holding none, when it is clean: no transaction open, no
    // statement running, no other database attached. Otherwise db keeps it,
    // to be closed by its owner.
    void keepConnection(const std::string& path, ScopedSpatialiteDb& db);

    // What step 1 learns of the whole table before it reads a row.
    struct WorkArea {
        bool mayFail = true;      // some row could end the pass: every row is walked
        bool indexWhole = false;  // the R*Tree follows the table and holds one entry per row
        std::vector<std::int64_t> curveIds;  // ascending; read whatever their stored box
    };

    // The answers kept under keys, one per part of a question, each made by
    // its make on the first question (make's code 0); a failed make (any
    // other code, handed back) keeps nothing, so the next question makes it
    // again. The parts no other task is
    // making are made here first; only then does this task wait for the
    // others' parts, so that tasks asking at once share the walk instead of
    // waiting for one of them to make all of it. The first failed part's
    // code is handed back.
    int workAreaParts(const std::vector<std::string>& keys, const std::vector<std::function<int(WorkArea&)>>& makes,
                      std::vector<WorkArea>& answers) {
        answers.assign(keys.size(), WorkArea{});
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (const int code = makeUnlessBusy(workAreas_, keys[i], makes[i]); code != 0) return code;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (const int code = lookup(workAreas_, keys[i], makes[i], answers[i]); code != 0) return code;
        }
        return 0;
    }

    // Makes the fingerprint of table now when this is the second question of
    // a task about the table, nobody has started it yet and make succeeds:
    // the first task is then making the other answers, and the tasks reach
    // their publication with the fingerprint already there. Anything make
    // throws keeps nothing; fingerprint then makes it again.
    void fingerprintAhead(const std::string& table, const std::function<std::string()>& make) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (++arrivals_[table] != 2) return;
        }
        try {
            makeUnlessBusy(fingerprints_, table, std::function<int(std::string&)>([&make](std::string& value) {
                               value = make();
                               return 0;
                           }));
        } catch (...) {
        }
    }

    // The fingerprint kept for table, made by make on the first question; an
    // exception out of make keeps nothing and goes on to the caller.
    std::string fingerprint(const std::string& table, const std::function<std::string()>& make) {
        std::string answer;
        lookup(fingerprints_, table,
               std::function<int(std::string&)>([&make](std::string& value) {
                   value = make();
                   return 0;
               }),
               answer);
        return answer;
    }

private:
    template <typename Value>
    struct Slot {
        std::mutex mutex;  // held while the answer is made
        bool known = false;
        Value value;
    };
    template <typename Value>
    using Slots = std::map<std::string, std::shared_ptr<Slot<Value>>>;

    template <typename Value>
    std::shared_ptr<Slot<Value>> slotOf(Slots<Value>& kept, const std::string& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<Slot<Value>>& held = kept[key];
        if (held == nullptr) held = std::make_shared<Slot<Value>>();
        return held;
    }

    // Makes the answer under key unless it is known or being made.
    template <typename Value>
    int makeUnlessBusy(Slots<Value>& kept, const std::string& key, const std::function<int(Value&)>& make) {
        const std::shared_ptr<Slot<Value>> slot = slotOf(kept, key);
        const std::unique_lock<std::mutex> lock(slot->mutex, std::try_to_lock);
        if (!lock.owns_lock() || slot->known) return 0;
        Value value{};
        const int code = make(value);
        if (code != 0) return code;
        slot->value = std::move(value);
        slot->known = true;
        return 0;
    }

    template <typename Value>
    int lookup(Slots<Value>& kept, const std::string& key, const std::function<int(Value&)>& make, Value& answer) {
        const std::shared_ptr<Slot<Value>> slot = slotOf(kept, key);
        const std::lock_guard<std::mutex> lock(slot->mutex);
        if (!slot->known) {
            Value value{};
            const int code = make(value);
            if (code != 0) return code;
            slot->value = std::move(value);
            slot->known = true;
        }
        answer = slot->value;
        return 0;
    }

    std::mutex mutex_;
    std::multimap<std::string, std::pair<sqlite3*, void*>> connections_;  // guarded by mutex_
    Slots<WorkArea> workAreas_;
    Slots<std::string> fingerprints_;
    std::map<std::string, int> arrivals_;
};
