#ifndef NUVIK_WORKER_SCRATCH_H
#define NUVIK_WORKER_SCRATCH_H

// Working memory that a search reuses from one query to the next. The query
// drivers give each worker one WorkerScratch for the length of a batch, and
// a search takes its per-query state from it (QueryState), so that setting
// up a query costs what the query touches rather than what the index holds.
// Outside a batch, or while the worker's state is taken, a search gets a
// state of its own. Nothing outlives the batch.

#include <cstddef>
#include <memory>
#include <vector>

namespace nuvik {

class WorkerScratch {
public:
    WorkerScratch() : previous_(current()) { current() = this; }
    ~WorkerScratch() { current() = previous_; }
    WorkerScratch(const WorkerScratch&) = delete;
    WorkerScratch& operator=(const WorkerScratch&) = delete;

    // The scratch of the batch running on this thread, or null.
    static WorkerScratch* active() { return current(); }

    // Takes this worker's one T (made on first use); null while it is taken.
    template <typename T>
    T* take()
    {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (s.tag != &Tag<T>::id) continue;
            if (s.taken) return nullptr;
            s.taken = true;
            return &static_cast<Held<T>*>(s.held.get())->value;
        }
        slots_.push_back(Slot(&Tag<T>::id, new Held<T>()));
        return &static_cast<Held<T>*>(slots_.back().held.get())->value;
    }

    template <typename T>
    void give_back()
    {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].tag == &Tag<T>::id) slots_[i].taken = false;
        }
    }

private:
    template <typename T>
    struct Tag {
        static const char id;
    };
    struct HeldBase {
        virtual ~HeldBase() {}
    };
    template <typename T>
    struct Held : HeldBase {
        T value;
    };
    struct Slot {
        Slot(const char* t, HeldBase* h) : tag(t), held(h), taken(true) {}
        const char* tag;  // one address per type T
        std::unique_ptr<HeldBase> held;
        bool taken;
    };

    static WorkerScratch*& current()
    {
        static thread_local WorkerScratch* scratch = nullptr;
        return scratch;
    }

    WorkerScratch* previous_;  // a batch inside a batch restores the outer one
    std::vector<Slot> slots_;
};

template <typename T>
const char WorkerScratch::Tag<T>::id = 0;

// One query's state T: the worker's, kept from its earlier queries, or a
// fresh one. The search resets what it uses.
template <typename T>
class QueryState {
public:
    QueryState() : worker_(WorkerScratch::active()), state_(nullptr)
    {
        if (worker_ != nullptr) state_ = worker_->take<T>();
        if (state_ == nullptr) {
            worker_ = nullptr;
            own_.reset(new T());
            state_ = own_.get();
        }
    }
    ~QueryState()
    {
        if (worker_ != nullptr) worker_->give_back<T>();
    }
    QueryState(const QueryState&) = delete;
    QueryState& operator=(const QueryState&) = delete;

    T& operator*() const { return *state_; }
    T* operator->() const { return state_; }

private:
    WorkerScratch* worker_;
    std::unique_ptr<T> own_;
    T* state_;
};

}  // namespace nuvik

#endif
