#pragma once

// Start and stop levels.
//
// Parts of the library that must be set up before use register themselves by
// being constructed as i4_init_class objects (static or long-lived). i4_init
// runs their init in levels 0 to 9; i4_uninit runs uninit in levels 9 to 0.
// Within a level the most recently constructed object runs first.
// Registration is not locked: construct these during start-up, on the main
// thread.

class i4_init_class
{
public:
    i4_init_class();
    i4_init_class(const i4_init_class&) = delete;
    i4_init_class& operator=(const i4_init_class&) = delete;
    virtual ~i4_init_class();

    // Level 0 to 9 at which init and uninit run.
    virtual int init_type() { return 9; }
    virtual void init() {}
    virtual void uninit() {}

private:
    friend void i4_init();
    friend void i4_uninit();
    friend class i4_thread_init_class;

    i4_init_class* next_init_ = nullptr;
};

// An init object with two further steps run for the main thread: thread_init
// after the last start level, thread_uninit before the first stop level.
// Threads started by i4_add_thread do not run them.
class i4_thread_init_class : public i4_init_class
{
public:
    i4_thread_init_class();
    ~i4_thread_init_class() override;

    int init_type() override { return 1; }
    virtual void thread_init() {}
    virtual void thread_uninit() {}

private:
    friend void i4_init();
    friend void i4_uninit();

    i4_thread_init_class* next_thread_init_ = nullptr;
};

// Runs levels 0 to 9 (the library counts as initialised once level 0 is
// done), then the thread steps for the calling thread.
void i4_init();

// Runs the thread steps' undo for the calling thread, then levels 9 to 0, and
// clears the initialised flag.
void i4_uninit();

bool i4_is_initialised();
