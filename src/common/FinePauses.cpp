/*
 * Sharpens short pauses for the object's lifetime, and the destructor gives back only what the
 * constructor actually obtained.
 */
#include "common/FinePauses.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <timeapi.h>
// clang-format on
#else
#include <sys/prctl.h>
#endif

namespace kestro {

FinePauses::FinePauses() {
#ifdef _WIN32
    m_active = ::timeBeginPeriod(1) == TIMERR_NOERROR;
#else
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

FinePauses::~FinePauses() {
#ifdef _WIN32
    // A timeEndPeriod must match a successful timeBeginPeriod, so it runs only after one
    // succeeded.
    if (m_active) {
        ::timeEndPeriod(1);
    }
#endif
}

}  // namespace kestro
