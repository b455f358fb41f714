// Worker threads that look up a directory's names ahead of the scan.
#include "tree/lookahead.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/background_writer.h"
#include "core/image_tree.h"
#include "core/signals_blocked.h"
#include "tree/attributes.h"

namespace talvane {

namespace {

// Directories with fewer names are looked up by the scan alone: waking a
// worker would cost more than it saves.
constexpr std::size_t SMALL_DIRECTORY = 8;
constexpr unsigned MOST_WORKERS = 7;
// Fewer workers than this leave a listing's lookups to the scan's groups.
constexpr std::size_t FEW_WORKERS = 3;

link_lookup look_up_name(int dir_fd, const std::string& name) {
    link_lookup r;
    if (::fstatat(dir_fd, name.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0) {
        r.status = -1;
        r.error = errno;
    }
    return r;
}

}  // namespace

// A listing asked for: who asked (the directory whose handle it opens the
// directory from, and whose name it is), and how far it got.  The state is
// the pool's to guard; the pool counts the listings not yet taken.
class listing_ahead {
public:
    enum class state { asked, making, made, gone };

    listing_ahead(lookup_pool& pool, directory_lookups& owner, const std::string& name)
        : pool_(pool), owner_(&owner), name_(name) {
        pool_.listings_held_.fetch_add(1, std::memory_order_relaxed);
    }
    ~listing_ahead() { stop_counting(); }
    listing_ahead(const listing_ahead&) = delete;
    listing_ahead& operator=(const listing_ahead&) = delete;

    void stop_counting() {
        if (counted_) pool_.listings_held_.fetch_sub(1, std::memory_order_relaxed);
        counted_ = false;
    }

    lookup_pool& pool_;
    directory_lookups* owner_;
    const std::string& name_;
    state state_ = state::asked;
    std::unique_ptr<directory_listing> result_;

private:
    bool counted_ = true;
};

directory_listing::~directory_listing() {
    if (handle) closedir(handle);
}

unsigned lookup_pool::workers_for_host() {
    return std::min(usable_processors() - 1, MOST_WORKERS);
}

lookup_pool::lookup_pool(unsigned workers) {
    try {
        const all_signals_blocked blocked;
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) t.join();
        throw;
    }
}

lookup_pool::~lookup_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        listings_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool lookup_pool::claim(task& t) {
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        directory_lookups* d = *it;
        const std::size_t limit = d->claim_limit();
        const std::size_t next = d->next_claim_.load(std::memory_order_relaxed);
        if (next < limit) {
            t.job = d;
            t.from = next;
            t.to = std::min(next + directory_lookups::GROUP, limit);
            d->next_claim_.store(t.to, std::memory_order_relaxed);
            ++d->users_;
            return true;
        }
    }
    while (first_listing_ < listings_.size()) {
        std::shared_ptr<listing_ahead> a = std::move(listings_[first_listing_++]);
        if (first_listing_ == listings_.size()) {
            listings_.clear();
            first_listing_ = 0;
        } else if (first_listing_ >= 64 && 2 * first_listing_ >= listings_.size()) {
            listings_.erase(listings_.begin(), listings_.begin() + static_cast<std::ptrdiff_t>(first_listing_));
            first_listing_ = 0;
        }
        if (!a || a->state_ != listing_ahead::state::asked) continue;   // taken meanwhile
        a->state_ = listing_ahead::state::making;
        ++a->owner_->users_;
        t.listing = std::move(a);
        return true;
    }
    return false;
}

void lookup_pool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        task t;
        // Out of work, a worker sleeps at once: spinning for more costs
        // processor time the scan wants where processors are scarce, and
        // gains nothing where they are not, the scan looking up names
        // itself while it waits (see take).
        work_ready_.wait(lock, [&] { return stopping_ || claim(t); });
        if (stopping_) {
            if (t.job) --t.job->users_;
            if (t.listing) {
                t.listing->state_ = listing_ahead::state::gone;
                --t.listing->owner_->users_;
            }
            group_done_.notify_all();
            return;
        }
        // Workers wake one another: the scan wakes only one, so that it
        // pays for one wake-up per directory, not one per worker.
        if ((t.job && t.job->next_claim_.load(std::memory_order_relaxed) < t.job->claim_limit()) ||
            first_listing_ < listings_.size())
            work_ready_.notify_one();
        lock.unlock();
        if (t.job)
            t.job->look_up(t.from, t.to);
        else
            make_listing(*t.listing);
        lock.lock();
        if (t.job) {
            --t.job->users_;
        } else {
            listing_ahead& a = *t.listing;
            --a.owner_->users_;
            if (a.result_) {
                a.state_ = listing_ahead::state::made;
            } else {
                a.state_ = listing_ahead::state::gone;
                a.stop_counting();
            }
        }
        t = task{};
        group_done_.notify_all();
    }
}

void lookup_pool::make_listing(listing_ahead& a) {
    // The same open as the scan's (relative to the parent's handle).
    auto out = std::make_unique<directory_listing>();
    const int fd = ::openat(a.owner_->dir_fd_, a.name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    out->handle = fdopendir(fd);
    if (!out->handle) {
        ::close(fd);
        return;
    }
    for (const struct dirent* e; (e = readdir(out->handle)) != nullptr;) {
        if (out->names.size() == LISTING_NAMES) return;
        out->names.emplace_back(e->d_name);
    }
    if (out->names.empty()) return;   // the scan reports it
    const int at = dirfd(out->handle);
    // With few workers the scan shares the lookups with them (see take);
    // a worker alone would keep it waiting.
    if (threads_.size() >= FEW_WORKERS) {
        const lookup_step& also = a.owner_->also_;
        out->answers.resize(out->names.size());
        for (std::size_t i = 0; i < out->names.size(); ++i) {
            out->answers[i] = look_up_name(at, out->names[i]);
            if (also) also(out->names[i], out->answers[i]);
        }
    }
    out->permissions_by_attributes = permissions_from_attributes(at);
    a.result_ = std::move(out);
}

void lookup_pool::ask_for_listing(directory_lookups& owner, std::size_t index, link_lookup& answer) {
    if (listings_held_.load(std::memory_order_relaxed) >= MOST_LISTINGS) return;
    auto a = std::make_shared<listing_ahead>(*this, owner, owner.names_[index]);
    answer.listing = a;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only listings still asked for need the owner's word when it ends.
        if (owner.asked_.size() >= 64) {
            std::erase_if(owner.asked_, [](const std::weak_ptr<listing_ahead>& w) {
                const std::shared_ptr<listing_ahead> l = w.lock();
                return !l || l->state_ != listing_ahead::state::asked;
            });
        }
        owner.asked_.push_back(a);
        listings_.push_back(std::move(a));
    }
    work_ready_.notify_one();
}

std::unique_ptr<directory_listing> lookup_pool::take_listing(const link_lookup& lookup) {
    listing_ahead* a = lookup.listing.get();
    if (!a) return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    if (a->state_ == listing_ahead::state::asked) {
        // No worker has started on it: the scan is as quick itself.
        a->state_ = listing_ahead::state::gone;
        a->stop_counting();
        return nullptr;
    }
    group_done_.wait(lock, [&] { return a->state_ != listing_ahead::state::making; });
    if (a->state_ != listing_ahead::state::made) return nullptr;
    a->state_ = listing_ahead::state::gone;
    a->stop_counting();
    return std::move(a->result_);
}

directory_lookups::directory_lookups(lookup_pool* pool, int dir_fd, const std::vector<std::string>& names,
                                     lookup_step also, std::vector<link_lookup>* answered, bool listings)
    : pool_(!answered && names.size() >= SMALL_DIRECTORY ? pool : nullptr),
      lister_(answered ? pool : pool_),
      dir_fd_(dir_fd),
      names_(names),
      also_(std::move(also)),
      listings_(listings) {
    if (answered) {
        answered_ = std::move(*answered);
        answered_.resize(names.size());
        return;
    }
    if (!pool_) return;
    window_ = std::min(names.size(), WINDOW);
    slots_ = std::make_unique<slot[]>(window_);
    {
        std::lock_guard<std::mutex> lock(pool_->mutex_);
        pool_->jobs_.push_back(this);
    }
    pool_->work_ready_.notify_one();
}

directory_lookups::~directory_lookups() {
    if (!lister_) return;
    std::unique_lock<std::mutex> lock(lister_->mutex_);
    if (pool_) {
        auto& jobs = pool_->jobs_;
        jobs.erase(std::find(jobs.begin(), jobs.end(), this));
    }
    // Listings asked for and not started are never made: they would open
    // names relative to this directory's handle.
    for (const std::weak_ptr<listing_ahead>& w : asked_) {
        const std::shared_ptr<listing_ahead> a = w.lock();
        if (a && a->state_ == listing_ahead::state::asked) {
            a->state_ = listing_ahead::state::gone;
            a->stop_counting();
        }
    }
    lister_->group_done_.wait(lock, [&] { return users_ == 0; });
}

std::size_t directory_lookups::claim_limit() const {
    return std::min(names_.size(), taken_.load(std::memory_order_acquire) + window_);
}

void directory_lookups::look_up(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        slot& s = slots_[i % window_];
        s.answer = look_up_name(dir_fd_, names_[i]);
        if (also_) also_(names_[i], s.answer);
        s.filled.store(i + 1, std::memory_order_release);
    }
}

link_lookup* directory_lookups::answered(std::size_t k) {
    if (!answered_.empty()) return &answered_[k];
    if (!pool_) return nullptr;
    slot& s = slots_[k % window_];
    return s.filled.load(std::memory_order_acquire) == k + 1 ? &s.answer : nullptr;
}

void directory_lookups::ask_ahead(std::size_t taken) {
    if (!lister_ || !listings_) return;
    if (asked_upto_ <= taken) asked_upto_ = taken + 1;
    const std::size_t until = std::min(names_.size(), taken + 1 + LISTINGS_AHEAD);
    while (asked_upto_ < until) {
        link_lookup* a = answered(asked_upto_);
        if (!a) break;   // not looked up yet: asked for at a later take
        if (a->status == 0 && S_ISDIR(a->st.st_mode) && !a->listing && !is_dot_name(names_[asked_upto_]))
            lister_->ask_for_listing(*this, asked_upto_, *a);
        ++asked_upto_;
    }
}

const link_lookup& directory_lookups::take(std::size_t i) {
    if (!answered_.empty()) {
        current_ = std::move(answered_[i]);
        ask_ahead(i);
        return current_;
    }
    if (!pool_) {
        current_ = look_up_name(dir_fd_, names_[i]);
        if (also_) also_(names_[i], current_);
        return current_;
    }
    slot& s = slots_[i % window_];
    if (s.filled.load(std::memory_order_acquire) != i + 1) {
        std::unique_lock<std::mutex> lock(pool_->mutex_);
        while (s.filled.load(std::memory_order_acquire) != i + 1) {
            const std::size_t next = next_claim_.load(std::memory_order_relaxed);
            const std::size_t limit = claim_limit();
            // Nobody has started on it: look up a group here.  While a
            // worker answers it, the scan looks up the next group too,
            // rather than sleep and be woken for every group.
            if (next < limit) {
                const std::size_t to = std::min(next + GROUP, limit);
                next_claim_.store(to, std::memory_order_relaxed);
                ++users_;
                lock.unlock();
                look_up(next, to);
                lock.lock();
                --users_;
            } else {
                pool_->group_done_.wait(lock);
            }
        }
    }
    // The slot is filled again only after taken_ has moved past it.
    current_ = std::move(s.answer);
    taken_.store(i + 1, std::memory_order_release);
    ask_ahead(i);
    // The window moved on: wake the workers now and then to fill it, with
    // many names at a time.
    if ((i + 1) % (GROUP * 16) == 0) {
        bool more;
        {
            std::lock_guard<std::mutex> lock(pool_->mutex_);
            more = next_claim_.load(std::memory_order_relaxed) < names_.size();
        }
        if (more) pool_->work_ready_.notify_one();
    }
    return current_;
}

}  // namespace talvane
