// The world: testbed, devices, actions and triggers.
#include "World.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include "DfuSlot.h"
#include "HidSlot.h"
#include "SimClient.h"   // hex helpers

namespace sim {

// options_ is initialised from the moved parameter, so dfuStrict_ reads the member and not the
// emptied argument. The reference taken on the main context here is given back in the destructor.
World::World(Options options, Transcript &transcript)
    : options_(std::move(options)), transcript_(transcript), scheduler_(std::make_shared<Scheduler>()),
      dfuStrict_(options_.dfuStrict)
{
    context_ = g_main_context_ref(g_main_context_default());
    // Owned by this thread from now on: a Post() from another thread is then always
    // queued for it, also before the main loop runs (GLib would otherwise run the
    // function at once on the posting thread).
    g_main_context_acquire(context_);
}

World::~World()
{
    // Nothing may call into the devices any more once they go; the nodes still hold
    // the scheduler, so it is stopped rather than only let go.
    scheduler_->Stop();
    hid_.reset();
    dfu_.clear();
    if (testbed_ != nullptr) g_object_unref(testbed_);   // removes the testbed's root
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    g_main_context_release(context_);
    g_main_context_unref(context_);
}

bool World::Start(std::string &error)
{
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        error = "the world must run under libumockdev-preload (LD_PRELOAD)";
        return false;
    }
    if (!MakeFolder(error)) return false;
    // umockdev makes its root with g_dir_make_tmp, in TMPDIR: for this one call that is
    // the world's short folder, so that the sockets umockdev binds below the root fit
    // (a deep TMPDIR, such as a test's inside the build tree, would cut them).
    const char *outerTmp = std::getenv("TMPDIR");
    const std::string savedTmp = outerTmp != nullptr ? outerTmp : "";
    ::setenv("TMPDIR", folder_.c_str(), 1);
    testbed_ = umockdev_testbed_new();
    if (outerTmp != nullptr) ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
    if (testbed_ == nullptr) {
        error = "umockdev cannot create a testbed";
        return false;
    }
    const std::string root = RootDir();
    if (root.rfind(folder_ + "/", 0) != 0) {
        error = "umockdev made its testbed at " + root + ", outside the world's folder " + folder_;
        return false;
    }
    // Clients create their event sockets in the root and connect to umockdev's default
    // socket; COMMAND may run as another user.
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/ioctl").c_str(), 0755);
    ::chmod((root + "/ioctl/_default").c_str(), 0666);
    if (options_.asUser) ChownForClient(root);
    hid_ = std::make_unique<HidSlot>(*this);
    Dfu(1);
    return true;
}

bool World::MakeFolder(std::string &error)
{
    // The world's sockets (the control socket, umockdev's ioctl and event sockets) live
    // in a folder of their own, short enough for the 107 bytes of a Unix socket's path.
    // It lies in /tmp: any user a program in the world becomes (tolvane-sim --as-user, a
    // test that drops to nobody itself) must enter it, which a caller's XDG_RUNTIME_DIR
    // (mode 0700) would refuse.
    // The longest socket umockdev binds there,
    // `/tmp/tolvane-sim-XXXXXX/umockdev.XXXXXX/ioctl/dev/bus/usb/001/127`, has 63 bytes.
    const std::string pattern = "/tmp/tolvane-sim-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        error = "cannot create the world's folder " + pattern + ": " + std::strerror(errno);
        return false;
    }
    folder_ = buffer.data();
    // Clients enter it to reach the testbed and the control socket; only the world writes.
    ::chmod(folder_.c_str(), 0755);
    return true;
}

std::string World::FolderPath(const std::string &name) const
{
    return folder_ + "/" + name;
}

std::string World::RootDir() const
{
    // umockdev returns a newly allocated string that the caller owns, hence the copy and the
    // g_free().
    gchar *dir = umockdev_testbed_get_root_dir(testbed_);
    std::string out = dir;
    g_free(dir);
    return out;
}

// Does nothing unless the command runs as another user. It changes the one path given, not what
// lies below it, and a failure is reported but does not stop the world.
void World::ChownForClient(const std::string &path)
{
    if (!options_.asUser) return;
    if (::chown(path.c_str(), options_.uid, options_.gid) != 0)
        Warn("cannot hand " + path + " to the command's user: " + std::strerror(errno));
}

// Runs fn on the thread that owns the main context. From another thread it is queued until that
// context iterates. From the owning thread GLib calls RunPosted() at once, so fn has already run
// when Post() returns. The function must be in the queue before the wake-up is sent, or the
// wake-up could find nothing to do.
void World::Post(std::function<void()> fn)
{
    // The work goes through a queue of our own; the main context only carries the
    // wake-up. GLib's locks are invisible to thread checkers, a std::mutex is not.
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        posted_.push_back(std::move(fn));
    }
    g_main_context_invoke_full(
        context_, G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            static_cast<World *>(data)->RunPosted();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// Empties the queue in posting order, including work added meanwhile. One call may therefore serve
// several wake-ups, and the later ones find the queue empty and return.
void World::RunPosted()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(postMutex_);
            if (posted_.empty()) return;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        // Called without postMutex_, because fn may itself call Post(), which takes that mutex.
        fn();
    }
}

void World::Warn(const std::string &text)
{
    std::cerr << "tolvane-sim: " << text << std::endl;
    transcript_.Note(text);
}

// Returns the slot for a 1-based index, creating those still lacking: with one slot, Dfu(3) adds 2
// and 3. The index must be at least 1. New slots take the current access and strictness, which is
// how settings reach boot loaders plugged later. Growing the vector moves only the owning
// pointers, so references handed out earlier stay valid.
DfuSlot &World::Dfu(int index)
{
    while (static_cast<int>(dfu_.size()) < index) {
        dfu_.push_back(std::make_unique<DfuSlot>(*this, static_cast<int>(dfu_.size()) + 1));
        dfu_.back()->SetAccess(dfuGranted_);
        dfu_.back()->Model().SetStrict(dfuStrict_);
    }
    return *dfu_[index - 1];
}

// Unlike Dfu(), creates nothing: an index out of range and a slot with no device plugged both give
// null.
DfuSlot *World::PresentDfu(int index)
{
    if (index < 1 || index > static_cast<int>(dfu_.size())) return nullptr;
    return dfu_[index - 1]->Present() ? dfu_[index - 1].get() : nullptr;
}

// A zero means "do not compare this one", so NextDevnum() can ask about the address alone and
// FreePort() about the port alone. Unplugged devices do not count. hid_ is tested because it is
// null until Start() has set it.
bool World::PlaceUsed(unsigned devnum, unsigned port) const
{
    auto clash = [&](const UsbPlace &p) { return (devnum != 0 && p.devnum == devnum) || (port != 0 && p.port == port); };
    for (const auto &d : dfu_)
        if (d->Present() && clash(d->Place())) return true;
    return hid_ && hid_->Present() && clash(hid_->Place());
}

// The counter moves on even when the address is taken, so a freed address is not handed out again
// straight away. For example, 127 is followed by 2, and if 2 is in use the next try is 3.
unsigned World::NextDevnum()
{
    // Like the kernel: the next free address, wrapping below 128.
    for (int tries = 0; tries < 128; ++tries) {
        unsigned n = nextDevnum_;
        nextDevnum_ = nextDevnum_ >= 127 ? 2 : nextDevnum_ + 1;
        if (!PlaceUsed(n, 0)) return n;
    }
    return nextDevnum_;
}

unsigned World::FreePort() const
{
    for (unsigned p = 1; p < 32; ++p)
        if (!PlaceUsed(0, p)) return p;
    return 31;
}

// Starts the clock for "at" actions read before the command ran: one with 500 fires 500 ms from
// now. The flag makes later "at" actions go straight to Schedule(), and clearing the list keeps a
// second call from scheduling the same ones again.
void World::CommandStarted()
{
    commandStarted_ = true;
    for (auto &[action, ms] : atBeforeStart_) Schedule(action, std::chrono::milliseconds(ms));
    atBeforeStart_.clear();
}

// One-shot timer on the default main context, so it fires only while that context is being
// iterated. The job shares ownership of the action, and GLib's destroy callback frees the job once
// the source is removed.
void World::Schedule(std::shared_ptr<Action> action, std::chrono::milliseconds delay)
{
    using Job = std::pair<World *, std::shared_ptr<Action>>;
    g_timeout_add_full(
        G_PRIORITY_HIGH, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            auto *job = static_cast<Job *>(data);
            job->first->RunTriggered(*job->second);
            return G_SOURCE_REMOVE;
        },
        new Job(this, std::move(action)), [](gpointer data) { delete static_cast<Job *>(data); });
}

// Nobody waits for the result of a timed or triggered action, so its answer is dropped and a
// failure becomes a warning naming where the action was written.
bool World::RunTriggered(const Action &a)
{
    std::string answer, error;
    if (!Execute(a, answer, error)) {
        Warn(a.where + ": " + a.text + ": " + error);
        return false;
    }
    return true;
}

// An empty wish matches any device and "dfu" matches any name starting with it, such as "dfu2"; a
// wish of "dfu2" matches that one alone.
bool World::DevMatches(const std::string &want, const std::string &dev)
{
    if (want.empty() || want == dev) return true;
    return want == "dfu" && dev.rfind("dfu", 0) == 0;
}

// Runs the matching actions on the calling thread before returning. They are collected first and
// run after the lock is released, because an action may be an "on" that adds a trigger and takes
// triggerMutex_ itself. The shared pointers keep them alive if the list changes meanwhile.
void World::FireEvent(const std::string &event, const std::string &dev)
{
    std::vector<std::shared_ptr<Action>> run;
    {
        std::lock_guard<std::mutex> lock(triggerMutex_);
        for (const auto &t : triggers_)
            if (t.event == event && DevMatches(t.dev, dev)) run.push_back(t.action);
    }
    for (const auto &a : run) RunTriggered(*a);
}

bool World::HasTriggers()
{
    std::lock_guard<std::mutex> lock(triggerMutex_);
    return !triggers_.empty();
}

// Picks the triggers that match an answered request and posts their actions to the world's thread.
// A positive count is used up by matches: with 3, the first two only lower it, and the third runs
// the action and removes the trigger. Triggers from "on" carry -1 and fire on each match.
void World::RequestAnswered(const std::vector<std::string> &kinds, std::function<void(int)> hold)
{
    std::vector<std::shared_ptr<Action>> run;
    {
        std::lock_guard<std::mutex> lock(triggerMutex_);
        if (triggers_.empty()) return;
        for (auto it = triggers_.begin(); it != triggers_.end();) {
            bool match = it->event == "request" && std::find(kinds.begin(), kinds.end(), it->kind) != kinds.end();
            if (match && it->remaining > 0) {
                if (--it->remaining == 0) {
                    run.push_back(it->action);
                    it = triggers_.erase(it);
                    // erase() already returned the next element, so the increment below must be
                    // skipped.
                    continue;
                }
            } else if (match) {
                run.push_back(it->action);
            }
            ++it;
        }
    }
    if (run.empty()) return;
    // Raised before posting and lowered after the last action, so whoever watches the count cannot
    // see it at rest while the actions are still queued.
    hold(+1);
    Post([this, run, hold] {
        for (const auto &a : run) RunTriggered(*a);
        hold(-1);
    });
}

// Carries out the "on-leave" setting: plugs the application device if that was asked for and it is
// not already present. No boot loader is unplugged here.
void World::UnplugAfterLeave(DfuSlot &)
{
    if (onLeave_ == "plug hid" && !hid_->Present()) {
        std::string error;
        if (!hid_->Plug(error)) Warn("after the leave: " + error);
    }
}

// Entry point for one parsed action. Device verbs go to ExecuteDevice(), and what is not
// recognised here falls through to ExecuteData(), which also reports unknown verbs. False comes
// with a text in error; answer is filled only by verbs that have something to tell.
bool World::Execute(const Action &a, std::string &answer, std::string &error)
{
    const std::string &v = a.verb;
    if (v == "plug" || v == "unplug" || v == "deny" || v == "grant" || v == "fault" || v == "clear-faults" ||
        v == "state" || v == "completion-delay")
        return ExecuteDevice(a, answer, error);
    if (v == "at") {
        // Before the command starts there is no moment to count from, so the action is kept for
        // CommandStarted(). One that came from "control" counts from now in either case.
        if (commandStarted_ || a.where == "control") Schedule(a.inner, std::chrono::milliseconds(a.number));
        else atBeforeStart_.emplace_back(a.inner, a.number);
        return true;
    }
    if (v == "on" || v == "after-request") {
        Trigger t;
        t.event = v == "on" ? a.event : "request";
        t.dev = a.dev;
        t.kind = a.kind;
        // Only "after-request" counts down; -1 marks a trigger that stays in the list.
        t.remaining = v == "after-request" ? a.number : -1;
        t.action = a.inner;
        std::lock_guard<std::mutex> lock(triggerMutex_);
        triggers_.push_back(std::move(t));
        return true;
    }
    if (v == "dfu-strict") {
        // Every boot loader, also those plugged later.
        if (a.args.empty()) {
            answer = DfuseBootloader::StrictNames(dfuStrict_);
            return true;
        }
        dfuStrict_ = static_cast<unsigned>(a.number);
        for (auto &d : dfu_) d->Model().SetStrict(dfuStrict_);
        return true;
    }
    if (v == "on-leave") {
        onLeave_ = a.args.size() == 2 ? "plug hid" : "none";
        return true;
    }
    if (v == "wait") return true;   // the caller pauses
    if (v == "note") {
        transcript_.Note(a.text);
        return true;
    }
    if (v == "transcript-mark") {
        transcript_.Mark();
        return true;
    }
    if (v == "transcript-since-mark") {
        std::string out;
        for (const auto &line : transcript_.SinceMark()) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        answer = out;
        return true;
    }
    if (v == "devices") {
        std::string out;
        for (auto &d : dfu_)
            if (d->Present()) out += (out.empty() ? "" : "\n") + d->Describe();
        if (hid_->Present()) out += (out.empty() ? "" : "\n") + hid_->Describe();
        answer = out;
        return true;
    }
    if (v == "help") {
        answer = GrammarHelp();
        return true;
    }
    return ExecuteData(a, answer, error);
}

bool World::ExecuteDevice(const Action &a, std::string &answer, std::string &error)
{
    const std::string &v = a.verb;
    const int index = DfuIndex(a.dev);
    // Handled before the device is chosen, so it reaches the application device's model whatever
    // device the action names.
    if (v == "completion-delay") {
        hid_->Model().SetCompletionDelayMs(static_cast<uint32_t>(a.number));
        return true;
    }
    if (index == 0) {   // the application device
        if (v == "plug") {
            // Numbers that are absent or not positive become 1.
            if (!hid_->Plug(error, a.number > 0 ? static_cast<unsigned>(a.number) : 1,
                            a.number2 > 0 ? static_cast<unsigned>(a.number2) : 1))
                return false;
            answer = hid_->Describe();
            return true;
        }
        if (v == "unplug") return hid_->Unplug(error);
        if (v == "deny" || v == "grant") {
            hid_->SetAccess(v == "grant");
            transcript_.Event("hid", v);
            return true;
        }
        if (v == "fault") {
            // An "unplug" fault is kept by the slot and the others by the model, which is why
            // "clear-faults" has to clear both places.
            if (a.rule.what == "unplug") hid_->AddWorldFault(a.rule);
            else hid_->Model().AddFault(a.rule);
            return true;
        }
        if (v == "clear-faults") {
            hid_->ClearWorldFaults();
            hid_->Model().ClearFaults();
            return true;
        }
        error = "'" + v + "' is for a boot loader";
        return false;
    }
    // Boot loaders. "dfu" alone: every one present for unplug/deny/grant, the first free
    // one for plug, dfu1 for the rest.
    const bool all = a.dev == "dfu";
    if (v == "plug") {
        DfuSlot *slot = nullptr;
        if (all) {
            // Dfu(i) creates a slot when i passes the end, so the search finds a free one: with
            // dfu1 and dfu2 plugged, it makes dfu3 and takes that.
            for (int i = 1; slot == nullptr; ++i)
                if (!Dfu(i).Present()) slot = &Dfu(i);
        } else {
            slot = &Dfu(index);
        }
        if (!slot->Plug(error)) return false;
        answer = slot->Describe();
        return true;
    }
    if (v == "unplug") {
        // Stops at the first failure, leaving those already unplugged as they are. Finding none
        // plugged counts as an error.
        if (all) {
            bool any = false;
            for (auto &d : dfu_) {
                if (!d->Present()) continue;
                any = true;
                if (!d->Unplug(error)) return false;
            }
            if (!any) error = "no boot loader is plugged";
            return any;
        }
        return Dfu(index).Unplug(error);
    }
    if (v == "deny" || v == "grant") {
        if (all) {
            // Only the plain "dfu" changes the default for slots created later; naming a single
            // boot loader leaves that default alone.
            dfuGranted_ = v == "grant";   // boot loaders plugged later too
            for (auto &d : dfu_) d->SetAccess(v == "grant");
            for (auto &d : dfu_) transcript_.Event(d->Name(), v);
        } else {
            Dfu(index).SetAccess(v == "grant");
            transcript_.Event(Dfu(index).Name(), v);
        }
        return true;
    }
    DfuSlot &slot = Dfu(index);
    if (v == "fault") {
        if (a.rule.what == "unplug") slot.AddWorldFault(a.rule);
        else slot.Model().AddFault(a.rule);
        return true;
    }
    if (v == "clear-faults") {
        slot.ClearWorldFaults();
        slot.Model().ClearFaults();
        return true;
    }
    if (v == "state") {
        slot.Model().SetState(static_cast<uint8_t>(a.number));
        return true;
    }
    error = "unknown action '" + v + "'";
    return false;
}

// Verbs that move data in or out of the device models. Exceptions thrown along the way, for
// instance by a conversion, become a failed action carrying their text instead of ending the
// program.
bool World::ExecuteData(const Action &a, std::string &answer, std::string &error)
{
    const std::string &v = a.verb;
    try {
        if (v == "flash-set" || v == "flash-read" || v == "flash-save" || v == "flash-load") {
            DfuSlot &slot = Dfu(DfuIndex(a.dev));
            // The hex text or file name is the last argument, so the action must carry at least
            // one.
            const std::string &last = a.args.back();
            if (v == "flash-set") {
                std::vector<uint8_t> bytes = FromHex(last);
                slot.Model().SetFlash(static_cast<uint32_t>(a.number), bytes);
                return true;
            }
            if (v == "flash-read") {
                auto bytes = slot.Model().ReadFlash(static_cast<uint32_t>(a.number), static_cast<size_t>(a.number2));
                answer = ToHex(bytes.data(), bytes.size());
                return true;
            }
            if (v == "flash-save") {
                if (!slot.Model().SaveFlash(last)) {
                    error = "cannot write " + last;
                    return false;
                }
                return true;
            }
            if (!slot.Model().LoadFlash(last)) {
                error = "cannot load " + last;
                return false;
            }
            return true;
        }
        if (v == "hid-images") {
            auto images = hid_->Model().ReceivedImages();
            // The count comes first, then each size: two images of 100 and 64 bytes give "2 100
            // 64".
            answer = std::to_string(images.size());
            for (const auto &i : images) answer += " " + std::to_string(i.size());
            return true;
        }
        if (v == "hid-opens") {
            int opened = 0, open = 0;
            if (!hid_->Opens(opened, open)) {
                error = "hid is not plugged";
                return false;
            }
            answer = std::to_string(opened) + " " + std::to_string(open);
            return true;
        }
        if (v == "hid-image" || v == "hid-image-hex") {
            auto images = hid_->Model().ReceivedImages();
            // Images are numbered from 1, so with three received, 3 picks images[2]. The range is
            // checked before the cast, since 0 would otherwise wrap to a huge index.
            if (a.number < 1 || a.number > static_cast<long>(images.size())) {
                error = "there is no image " + std::to_string(a.number) + " (the device received " +
                        std::to_string(images.size()) + ")";
                return false;
            }
            const auto &image = images[static_cast<size_t>(a.number - 1)];
            if (v == "hid-image-hex") {
                answer = ToHex(image.data(), image.size());
                return true;
            }
            std::ofstream out(a.args[1], std::ios::binary);
            out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
            // One check after the write is enough to notice a failed open too, as the stream then
            // stays in its failed state.
            if (!out) {
                error = "cannot write " + a.args[1];
                return false;
            }
            return true;
        }
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    error = "unknown action '" + v + "'";
    return false;
}

// Queued work runs first, while triggers and devices still exist. The loop does not block and ends
// when nothing is ready; the limit of 1000 stops it if work keeps posting more. Triggers are
// cleared before unplugging so that events raised by it start no new actions.
void World::Shutdown()
{
    // Work the devices posted last (an unplug, a triggered action a request waits for)
    // runs now rather than never.
    for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    std::string ignored;
    {
        std::lock_guard<std::mutex> lock(triggerMutex_);
        triggers_.clear();
    }
    if (hid_ && hid_->Present()) hid_->Unplug(ignored);
    for (auto &d : dfu_)
        if (d->Present()) d->Unplug(ignored);
}

// Works on the first boot loader's model whether or not it is plugged, as SaveFlash() does, so the
// flash can be prepared before the device appears and kept after it has gone.
bool World::LoadFlash(const std::string &file, std::string &error)
{
    if (!Dfu(1).Model().LoadFlash(file)) {
        error = "cannot load the flash from " + file;
        return false;
    }
    return true;
}

bool World::SaveFlash(const std::string &file, std::string &error)
{
    if (!Dfu(1).Model().SaveFlash(file)) {
        error = "cannot save the flash to " + file;
        return false;
    }
    return true;
}

// An existing directory is fine. File numbers match those of "hid-image", so the first image
// becomes image-1.bin, and a file of that name is overwritten. The first failed write ends the
// loop and leaves the earlier files in place.
bool World::SaveHidImages(const std::string &dir, std::string &error)
{
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
        error = "cannot create " + dir;
        return false;
    }
    auto images = hid_->Model().ReceivedImages();
    for (size_t i = 0; i < images.size(); ++i) {
        std::string path = dir + "/image-" + std::to_string(i + 1) + ".bin";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(images[i].data()), static_cast<std::streamsize>(images[i].size()));
        if (!out) {
            error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

}  // namespace sim
