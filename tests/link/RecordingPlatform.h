#pragma once
// A platform in front of kestro::SimHidPlatform that records which list positions were asked
// for, counts the handles that are open, and can show a device under another (for example an
// over-long) path.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "link/SimHidPlatform.h"

namespace kestro::test {

class RecordingPlatform : public IHidPlatform {
public:
    explicit RecordingPlatform(SimHidPlatform& sim) : m_sim(sim) {}

    // The interface at `position` is listed under `alias` instead of its own path.
    void Alias(int position, const std::string& alias) {
        std::lock_guard lock(m_mutex);
        m_aliases[position] = alias;
    }
    int HighestPositionAsked() const {
        std::lock_guard lock(m_mutex);
        return m_highest;
    }
    std::size_t OpenHandles() const {
        std::lock_guard lock(m_mutex);
        return m_open.size();
    }

    bool InterfacePath(int position, std::string& path) override {
        std::string real;
        {
            std::lock_guard lock(m_mutex);
            // The position is recorded before the simulator is asked, so a position past the end
            // of the list still counts as asked.
            m_highest = std::max(m_highest, position);
        }
        if (!m_sim.InterfacePath(position, real)) {
            return false;
        }
        std::lock_guard lock(m_mutex);
        auto it = m_aliases.find(position);
        if (it != m_aliases.end()) {
            // Storing alias to real lets later opens by the alias reach the real device; listing
            // the same position again overwrites the same pair.
            m_realPath[it->second] = real;
            path = it->second;
        } else {
            path = real;
        }
        return true;
    }
    HidHandle Open(const std::string& path) override {
        HidOpenFailure failure;
        return OpenChecked(path, failure);
    }
    // Only a successful open is added to m_open; a failed one leaves the count unchanged.
    HidHandle OpenChecked(const std::string& path, HidOpenFailure& failure) override {
        HidHandle h = m_sim.OpenChecked(RealPath(path), failure);
        if (h != INVALID_HID_HANDLE) {
            std::lock_guard lock(m_mutex);
            m_open.insert(h);
        }
        return h;
    }
    bool PeekAttributes(const std::string& path, HidAttributes& a) override {
        return m_sim.PeekAttributes(RealPath(path), a);
    }
    bool GetAttributes(HidHandle h, HidAttributes& a) override { return m_sim.GetAttributes(h, a); }
    bool GetReportLengths(HidHandle h, HidReportLengths& l) override {
        return m_sim.GetReportLengths(h, l);
    }
    bool SetOutputReport(HidHandle h, const std::uint8_t* r, std::size_t n) override {
        return m_sim.SetOutputReport(h, r, n);
    }
    bool GetInputReport(HidHandle h, std::uint8_t* r, std::size_t n) override {
        return m_sim.GetInputReport(h, r, n);
    }
    void Close(HidHandle h) override {
        {
            std::lock_guard lock(m_mutex);
            // An unknown or already closed handle erases nothing here.
            m_open.erase(h);
        }
        m_sim.Close(h);
    }

private:
    // A path never handed out as an alias passes through unchanged.
    std::string RealPath(const std::string& path) const {
        std::lock_guard lock(m_mutex);
        auto it = m_realPath.find(path);
        return it != m_realPath.end() ? it->second : path;
    }

    SimHidPlatform& m_sim;
    mutable std::mutex m_mutex;
    std::map<int, std::string> m_aliases;
    std::map<std::string, std::string> m_realPath;
    std::set<HidHandle> m_open;
    // Stays -1 until InterfacePath is first called.
    int m_highest = -1;
};

}  // namespace kestro::test
