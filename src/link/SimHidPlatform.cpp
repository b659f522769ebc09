/*
 * Keeps simulated devices in slots under m_mutex and hands out handles mapped to slot numbers. A
 * separate event count under m_eventMutex is what arrival sources wait on. Plug and Unplug change
 * the slots first and bump the count only after releasing m_mutex, so a woken source can list
 * interfaces at once. Report calls resolve a handle to its device, then call the device without
 * holding the lock.
 */
#include "link/SimHidPlatform.h"

#include "link/SimHidArrivals.h"

namespace kestro {

int SimHidPlatform::Plug(std::shared_ptr<SimHidDevice> device) {
    std::unique_lock lock(m_mutex);
    // Slots are only appended, so a slot number and its "/sim/hidraw<N>" path stay unique across
    // unplugs.
    int slot = static_cast<int>(m_slots.size());
    Slot s;
    s.device = std::move(device);
    s.path = "/sim/hidraw" + std::to_string(slot);
    m_slots.push_back(std::move(s));
    lock.unlock();
    NotifyArrival();
    return slot;
}

void SimHidPlatform::Unplug(int slot) {
    {
        std::lock_guard lock(m_mutex);
        // An unknown slot, or one already unplugged, returns without an event.
        if (slot < 0 || slot >= static_cast<int>(m_slots.size()) || !m_slots[slot].device) {
            return;
        }
        m_slots[slot].device.reset();
        // Handles on the slot stay in m_handles, but DeviceOf now gives null for them, so their
        // calls fail.
        m_slots[slot].open = false;
    }
    NotifyArrival();
}

void SimHidPlatform::SetHeldElsewhere(int slot, bool held, std::string holder) {
    std::lock_guard lock(m_mutex);
    if (slot >= 0 && slot < static_cast<int>(m_slots.size())) {
        m_slots[slot].held = held;
        m_slots[slot].holder = std::move(holder);
    }
}

void SimHidPlatform::SetPermissionDenied(int slot, bool denied) {
    std::lock_guard lock(m_mutex);
    if (slot >= 0 && slot < static_cast<int>(m_slots.size())) {
        m_slots[slot].denied = denied;
    }
}

bool SimHidPlatform::InterfacePath(int position, std::string& path) {
    if (position == 0) {
        // Counted outside the lock, since m_searches is atomic.
        ++m_searches;
    }
    std::lock_guard lock(m_mutex);
    // Only plugged devices are listed, in the order they were plugged in.
    int seen = 0;
    for (const auto& s : m_slots) {
        if (!s.device) {
            continue;
        }
        if (seen == position) {
            path = s.path;
            return true;
        }
        ++seen;
    }
    return false;
}

HidHandle SimHidPlatform::Open(const std::string& path) {
    HidOpenFailure failure;
    return OpenChecked(path, failure);
}

bool SimHidPlatform::PeekAttributes(const std::string& path, HidAttributes& attributes) {
    std::lock_guard lock(m_mutex);
    for (const Slot& s : m_slots) {
        if (s.device && s.path == path) {
            attributes = s.device->Attributes();
            return true;
        }
    }
    return false;
}

HidHandle SimHidPlatform::OpenChecked(const std::string& path, HidOpenFailure& failure) {
    std::lock_guard lock(m_mutex);
    failure = HidOpenFailure{};
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        Slot& s = m_slots[i];
        if (s.device && s.path == path) {
            // Denial is checked first, so a slot that is both denied and held reports
            // PermissionDenied.
            if (s.denied) {
                failure.reason = HidBlock::PermissionDenied;
                return INVALID_HID_HANDLE;
            }
            if (s.held || s.open) {
                // This program's own open handle counts as held too, as on the real platform.
                failure.reason = HidBlock::InUse;
                // A holder is given only for a hold from elsewhere; this program's own open leaves
                // it empty.
                failure.holder = s.held ? s.holder : std::string();
                return INVALID_HID_HANDLE;
            }
            s.open = true;
            // Handles start at 100 and only grow, so a closed handle is never reused.
            HidHandle h = m_nextHandle++;
            m_handles[h] = static_cast<int>(i);
            ++m_opens;
            return h;
        }
    }
    // A path with no plugged device fails with reason Other.
    failure.reason = HidBlock::Other;
    return INVALID_HID_HANDLE;
}

std::shared_ptr<SimHidDevice> SimHidPlatform::DeviceOf(HidHandle h) {
    std::lock_guard lock(m_mutex);
    auto it = m_handles.find(h);
    if (it == m_handles.end()) {
        return nullptr;
    }
    // The returned copy of the shared pointer keeps the device alive after the lock is released.
    return m_slots[it->second].device;  // empty once unplugged
}

bool SimHidPlatform::GetAttributes(HidHandle h, HidAttributes& attributes) {
    auto d = DeviceOf(h);
    if (!d) {
        return false;
    }
    attributes = d->Attributes();
    return true;
}

bool SimHidPlatform::GetReportLengths(HidHandle h, HidReportLengths& lengths) {
    auto d = DeviceOf(h);
    if (!d) {
        return false;
    }
    lengths = d->ReportLengths();
    return true;
}

bool SimHidPlatform::SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) {
    auto d = DeviceOf(h);
    if (!d || report == nullptr) {
        return false;
    }
    ++m_outputReports;
    return d->OnOutputReport(report, length);
}

bool SimHidPlatform::GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) {
    auto d = DeviceOf(h);
    if (!d || report == nullptr) {
        return false;
    }
    ++m_inputReports;
    return d->OnGetInputReport(report, length);
}

void SimHidPlatform::Close(HidHandle h) {
    std::lock_guard lock(m_mutex);
    auto it = m_handles.find(h);
    if (it == m_handles.end()) {
        return;
    }
    Slot& s = m_slots[it->second];
    // A device pulled out and a fresh one plugged at the same slot stays closed.
    s.open = false;
    // With the handle erased, later calls that use it fail.
    m_handles.erase(it);
}

}  // namespace kestro

namespace kestro {

void SimHidPlatform::NotifyArrival() {
    {
        std::lock_guard lock(m_eventMutex);
        // Plug, Unplug and NotifyArrivalWithoutChange all bump this one count, so waiting sources
        // report Changed for each of them.
        ++m_events;
    }
    m_eventCv.notify_all();
}

void SimHidPlatform::NotifyArrivalWithoutChange() {
    NotifyArrival();
}

void SimHidPlatform::RefuseMonitor(bool refused) {
    std::lock_guard lock(m_eventMutex);
    m_monitorRefused = refused;
}

int SimHidPlatform::IdleWaiters() const {
    std::lock_guard lock(m_eventMutex);
    // Read under the event mutex, where WaitForChange changes it.
    return m_idleWaiters;
}

std::unique_ptr<IHidArrivals> SimHidPlatform::OpenArrivals() {
    {
        std::lock_guard lock(m_eventMutex);
        // Checked only when a source is made; a later RefuseMonitor does not affect sources that
        // already exist.
        if (m_monitorRefused) {
            return std::make_unique<TimedHidArrivals>(HID_SEARCH_PAUSE_MS, "monitor refused");
        }
    }
    return std::make_unique<SimHidArrivals>(*this);
}

}  // namespace kestro
