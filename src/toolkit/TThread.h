// Worker threads in the style the program's workers are written in: a class overrides
// Execute, is created running, may free itself when Execute returns, and reaches the
// GUI only through Synchronize, which runs a callable on the GUI thread and waits.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

class TThread {
public:
    TThread();
    virtual ~TThread();
    TThread(const TThread &) = delete;
    TThread &operator=(const TThread &) = delete;

    // Creates a T running, the way a worker created "not suspended" starts at once.
    template <typename T, typename... Args>
    static T *CreateRunning(Args &&...args)
    {
        T *thread = new T(std::forward<Args>(args)...);
        thread->Start();
        return thread;
    }

    // Starts Execute on a thread of its own. Call once.
    void Start();
    // Sets the termination request. Nothing forces Execute to look at it.
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    bool Finished() const { return finished_; }
    // Waits for Execute to return. Only for threads that do not free themselves.
    void WaitFor();

    // When set at the time Execute returns, the object deletes itself.
    std::atomic<bool> FreeOnTerminate{false};

    // Runs `procedure` on the GUI thread and waits until it has run; an exception it
    // raises is raised again in the calling thread. On the GUI thread, or when no
    // application object exists, it runs at once.
    // WARNING: once the GUI event loop has ended, a call from a worker never returns;
    // the program ends its process right after the loop, so such workers just stop.
    static void Synchronize(const std::function<void()> &procedure);
    // Hands `procedure` to the GUI thread without waiting.
    static void Queue(std::function<void()> procedure);
    // True on the thread that runs the GUI event loop (or when no application exists).
    static bool IsMainThread();

    // Threads started and not yet finished, in the whole process.
    static int LiveCount();

protected:
    virtual void Execute() = 0;

private:
    void Run();

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    static std::atomic<int> live_;
};
