// The simulated device world: the umockdev testbed with the boot loaders and the
// application device plugged into it, their plug cycle, access rights, the world's own
// fault rules, event-triggered actions and the transcript.
//
// WARNING: the world's own methods run on the main thread (the thread that runs the
// GLib main loop); other threads hand work to it with Post(). umockdev's worker thread,
// the usbfs device threads and the scheduler only reach the devices.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>
#include <umockdev.h>

#include "Scenario.h"
#include "Scheduler.h"
#include "Transcript.h"

namespace sim {

class DfuSlot;
class HidSlot;

class World {
public:
    struct Options {
        std::string profile = "fast";
        unsigned dfuStrict = 0;   // the boot loaders' strict behaviours (dfu_strict flags)
        bool asUser = false;   // COMMAND runs as another user: the testbed must be theirs to use
        uid_t uid = 0;
        gid_t gid = 0;
        bool quiet = false;
    };

    World(Options options, Transcript &transcript);
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Creates the world's own short folder and the testbed in it. The process must run
    // under umockdev's preload. The folder goes with the world.
    bool Start(std::string &error);
    std::string RootDir() const;
    // A path in the world's folder (the control socket, the staged access guard).
    std::string FolderPath(const std::string &name) const;

    // Runs one action now; `answer` gets the data lines. False with a message.
    // `wait` is the caller's business (it only pauses).
    bool Execute(const Action &action, std::string &answer, std::string &error);

    // Runs `fn` on the main thread soon. Any thread.
    void Post(std::function<void()> fn);

    // COMMAND has started: `at` actions count from now.
    void CommandStarted();
    // Unplugs everything (so that clients see removals) before the world goes.
    void Shutdown();

    bool LoadFlash(const std::string &file, std::string &error);
    bool SaveFlash(const std::string &file, std::string &error);
    bool SaveHidImages(const std::string &dir, std::string &error);

    // For the devices (any thread).
    Transcript &Log() { return transcript_; }
    Scheduler &Timers() { return *scheduler_; }
    std::shared_ptr<Scheduler> TimersShared() { return scheduler_; }
    const Options &Opts() const { return options_; }
    // A request of these kinds was answered: runs the triggers it meets,
    // holding the device's next request until they have run.
    void RequestAnswered(const std::vector<std::string> &kinds, std::function<void(int)> hold);
    // Any thread: whether any trigger waits for events or requests.
    bool HasTriggers();
    void Warn(const std::string &text);

    // For the devices (main thread).
    void FireEvent(const std::string &event, const std::string &dev);
    UMockdevTestbed *Testbed() { return testbed_; }
    std::string OnLeave() const { return onLeave_; }
    void UnplugAfterLeave(DfuSlot &slot);
    unsigned NextDevnum();
    unsigned FreePort() const;
    void ChownForClient(const std::string &path);

private:
    struct Trigger {
        std::string event;   // "plug", "unplug", "leave", "reset", "request"
        std::string dev;     // "" any; "dfu" any boot loader; "dfuN"; "hid"
        std::string kind;    // for "request"
        long remaining = -1; // after-request: requests still to count; -1: every time
        std::shared_ptr<Action> action;
    };

    DfuSlot &Dfu(int index);   // creates the slot on first use
    DfuSlot *PresentDfu(int index);
    bool RunTriggered(const Action &a);
    bool ExecuteDevice(const Action &a, std::string &answer, std::string &error);
    bool ExecuteData(const Action &a, std::string &answer, std::string &error);
    void Schedule(std::shared_ptr<Action> action, std::chrono::milliseconds delay);
    static bool DevMatches(const std::string &want, const std::string &dev);
    bool MakeFolder(std::string &error);
    bool PlaceUsed(unsigned devnum, unsigned port) const;
    void RunPosted();   // main thread: everything Post() queued

    Options options_;
    Transcript &transcript_;
    std::shared_ptr<Scheduler> scheduler_;
    std::string folder_;   // the world's folder: the testbed's root and the sockets
    UMockdevTestbed *testbed_ = nullptr;
    GMainContext *context_ = nullptr;

    std::vector<std::unique_ptr<DfuSlot>> dfu_;   // index 0 is dfu1
    std::unique_ptr<HidSlot> hid_;
    std::string onLeave_ = "none";
    bool dfuGranted_ = true;
    unsigned dfuStrict_ = 0;
    unsigned nextDevnum_ = 2;
    bool commandStarted_ = false;
    std::vector<std::pair<std::shared_ptr<Action>, long>> atBeforeStart_;

    std::mutex triggerMutex_;
    std::vector<Trigger> triggers_;

    std::mutex postMutex_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace sim
