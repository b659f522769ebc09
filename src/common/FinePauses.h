#pragma once
// For the life of the object, the calling thread's short pauses (a few milliseconds) last close
// to what they ask for: on Linux the thread's timer slack goes down to 1 ns (from 50 us), on
// Windows the system timer runs at 1 ms (from 15.6 ms) while the object exists.

namespace kestro {

class FinePauses {
public:
    FinePauses();
    ~FinePauses();
    FinePauses(const FinePauses&) = delete;
    FinePauses& operator=(const FinePauses&) = delete;

private:
    bool m_active = false;
};

}  // namespace kestro
