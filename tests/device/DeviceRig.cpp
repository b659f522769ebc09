/*
 * Builds the test rig for the device controller: emulated device models behind a loopback TCP
 * front end and a simulated HID platform, the CDeviceBase under test, and a Recorder hooked to its
 * notice callbacks. When filtering is asked for, commands pass through a CommandFilter that drops
 * chosen identity queries or info reads, via FilterProxy on the socket link and FilteringHidDevice
 * on the HID link; replies are never filtered. The Recorder stores each notice with its slot and
 * the device type at call time and wakes waiters under one mutex. Rig teardown runs in a fixed
 * order: worker, HID front end, device, timing checks, then proxy and TCP front end.
 */
#include "DeviceRig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/ByteOrder.h"
#include "common/Sockets.h"
#include "devsim/TcpFrame.h"

namespace kestro::test {

std::string LinkName(LinkKind link) {
    return link == LinkKind::Socket ? "Socket" : "Hid";
}

// ---- Recorder ----

Recorder::Recorder() {
    // One tap per type slot plus one at index DEVICE_TYPE_SLOTS whose slot is GLOBAL_SLOT; the tap
    // is the callback's user pointer, so it tells which slot a notice came through.
    for (int i = 0; i <= DEVICE_TYPE_SLOTS; ++i) {
        m_taps[i] = Tap{this, i < DEVICE_TYPE_SLOTS ? i : GLOBAL_SLOT};
    }
}

// m_device is set before the callbacks so OnNotice can read the type; only slots whose bit is set
// are hooked (typeSlots 1u << 3 hooks slot 3 alone), while the global callback is always set.
void Recorder::Attach(CDeviceBase& device, unsigned typeSlots) {
    m_device = &device;
    for (int i = 0; i < DEVICE_TYPE_SLOTS; ++i) {
        if ((typeSlots & (1u << i)) != 0) {
            device.m_typeCallback[i] = &Recorder::OnNotice;
            device.m_typeUser[i] = &m_taps[i];
        }
    }
    device.m_globalCallback = &Recorder::OnNotice;
    device.m_globalUser = &m_taps[DEVICE_TYPE_SLOTS];
}

void Recorder::OnNotice(std::int32_t code, std::int32_t value, void* user) {
    auto* tap = static_cast<Tap*>(user);
    Recorder& r = *tap->recorder;
    // With no device attached the notice records DEVICE_TYPE_NONE as its type.
    CDeviceBase* device = r.m_device.load();
    Notice n{code, value, tap->slot,
             device != nullptr ? device->m_deviceType.load() : DEVICE_TYPE_NONE};
    {
        std::lock_guard lock(r.m_mutex);
        r.m_notices.push_back(n);
    }
    // Waiters are woken after the lock is released, so they can take it at once.
    r.m_cv.notify_all();
}

// Returns a copy, so callers scan it without holding the lock; it may already be behind the live
// list.
std::vector<Notice> Recorder::Notices() const {
    std::lock_guard lock(m_mutex);
    return m_notices;
}

std::vector<Notice> Recorder::Slot(int slot) const {
    std::vector<Notice> out;
    for (const Notice& n : Notices()) {
        if (n.slot == slot) {
            out.push_back(n);
        }
    }
    return out;
}

int Recorder::Count(std::int32_t code, std::int32_t value, int slot) const {
    int count = 0;
    for (const Notice& n : Notices()) {
        if (n.code == code && n.value == value && n.slot == slot) {
            ++count;
        }
    }
    return count;
}

// The predicate runs under the lock before any wait and after each wake; the result is false when
// the limit passes with the predicate still false.
bool Recorder::WaitFor(const std::function<bool(const std::vector<Notice>&)>& done,
                       std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return done(m_notices); });
}

bool Recorder::WaitForCount(std::int32_t code, std::int32_t value, int slot, int count,
                            std::chrono::milliseconds limit) {
    return WaitFor(
        [&](const std::vector<Notice>& all) {
            int seen = 0;
            for (const Notice& n : all) {
                if (n.code == code && n.value == value && n.slot == slot) {
                    ++seen;
                }
            }
            return seen >= count;
        },
        limit);
}

void Recorder::Clear() {
    std::lock_guard lock(m_mutex);
    m_notices.clear();
}

// ---- CommandFilter ----

bool CommandFilter::Drop(const devsim::LinkCommand& c) {
    if (c.command != devsim::CMDCODE_CONTROL || !c.write || c.length < 2) {
        return false;
    }
    // An identity query is its opcode followed by the opcode's complement. Each drop takes one
    // from failIdentity; the compare-exchange loop retries with the fresh value, so concurrent
    // checks never drop more than the count nor take it below zero. With failIdentity 9, the next
    // nine queries are dropped and the tenth passes.
    if (c.payload[0] == devsim::OP_IDENTITY && c.payload[1] == (devsim::OP_IDENTITY ^ 0xFF)) {
        int left = failIdentity.load();
        while (left > 0) {
            if (failIdentity.compare_exchange_weak(left, left - 1)) {
                ++identityDropped;
                return true;
            }
        }
        return false;
    }
    // Info reads are dropped for as long as dropInfo stays set, each counted in infoDropped.
    if (c.payload[0] == devsim::OP_INFO && dropInfo.load()) {
        ++infoDropped;
        return true;
    }
    return false;
}

// ---- FilteringHidDevice ----

FilteringHidDevice::FilteringHidDevice(std::shared_ptr<devsim::HidFrontEnd> inner,
                                       CommandFilter& filter)
    : m_inner(std::move(inner)), m_filter(filter) {}

bool FilteringHidDevice::OnOutputReport(const std::uint8_t* report, std::size_t length) {
    // Only report ID 2 long enough for two payload bytes is decoded: byte 1 is the address, bit 7
    // of byte 2 the write flag, bits 3 to 6 the command, and the low five bits of byte 3 the
    // length minus one, so 1 to 32.
    if (report != nullptr && length >= devsim::HID_REQUEST_PAYLOAD_OFFSET + 2 && report[0] == 2) {
        devsim::LinkCommand c;
        c.address = report[1];
        c.write = (report[2] & 0x80) != 0;
        c.command = static_cast<std::uint8_t>((report[2] >> 3) & 0x0F);
        c.length = static_cast<std::uint8_t>((report[3] & 0x1F) + 1);
        // The copy stops at the end of the report when it is shorter than the stated length.
        for (std::size_t i = 0; i < c.length && devsim::HID_REQUEST_PAYLOAD_OFFSET + i < length;
             ++i) {
            c.payload[i] = report[devsim::HID_REQUEST_PAYLOAD_OFFSET + i];
        }
        if (m_filter.Drop(c)) {
            // A dropped command never reaches the inner device.
            return false;
        }
    }
    return m_inner->OnOutputReport(report, length);
}

// Input reports pass straight through, so the device's replies are never filtered.
bool FilteringHidDevice::OnGetInputReport(std::uint8_t* report, std::size_t length) {
    return m_inner->OnGetInputReport(report, length);
}

// ---- FilterProxy ----

namespace {

int ListenLoopback(std::uint16_t& port, bool listen) {
    // Port 0 asks for any free port; callers read the bound port back from port afterwards.
    port = 0;
    return net::BindLoopback(port, listen ? 4 : 0);
}

// Retries an interrupted send and advances past partial sends; any other failure or a zero-byte
// send ends the loop with the rest unsent.
void SendAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const long n = net::Send(fd, data, length);
        if (n < 0 && net::LastErrorInterrupted()) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

FilterProxy::FilterProxy(std::uint16_t upstreamPort, CommandFilter& filter)
    : m_upstreamPort(upstreamPort), m_filter(filter) {}

FilterProxy::~FilterProxy() {
    Stop();
}

bool FilterProxy::Start() {
    // The serve thread starts only when both the listener and the wake channel opened; whatever
    // did open is closed later by Stop.
    m_listenFd = ListenLoopback(m_port, true);
    if (m_listenFd < 0 || !m_wake.Open()) {
        return false;
    }
    m_thread = std::thread([this] { Serve(); });
    return true;
}

// The loop is woken and joined before the sockets it polls are closed; the destructor calls Stop
// again, and then only the closes run, on descriptors already set to -1.
void FilterProxy::Stop() {
    if (m_thread.joinable()) {
        m_wake.Wake();
        m_thread.join();
    }
    CloseClient();
    net::CloseSocket(m_listenFd);
    m_listenFd = -1;
    m_wake.Close();
}

void FilterProxy::CloseClient() {
    // Client and upstream always close as a pair, so an end on either side ends both.
    for (int* fd : {&m_client, &m_upstream}) {
        net::CloseSocket(*fd);
        *fd = -1;
    }
}

// Each round polls the wake channel, the listener, the client and the upstream connection. The
// parser keeps partial frames between reads; each complete frame is re-encoded and forwarded
// unless the filter drops it, while upstream bytes go back to the client unchanged.
void FilterProxy::Serve() {
    devsim::FrameParser parser;
    std::uint8_t buffer[256];
    constexpr short ready = net::POLL_READABLE | net::POLL_HANGUP | net::POLL_FAILURE;
    for (;;) {
        net::PollEntry p[4] = {{m_wake.Fd(), net::POLL_READABLE, 0},
                               {m_listenFd, net::POLL_READABLE, 0},
                               {m_client, net::POLL_READABLE, 0},
                               {m_upstream, net::POLL_READABLE, 0}};
        // An interrupted poll is retried; any other poll error ends the loop.
        if (net::Poll(p, 4, -1) < 0) {
            if (net::LastErrorInterrupted()) {
                continue;
            }
            return;
        }
        // Any event on the wake channel ends the loop before other readiness is handled.
        if (p[0].revents != 0) {
            return;
        }
        // The held client's end is seen before a new connection is taken: a client that
        // replaces its connection resets the old one before it connects again, and both can
        // show in one round on a busy machine.
        if (m_client >= 0 && (p[2].revents & ready) != 0) {
            const long n = net::Receive(m_client, buffer, sizeof buffer);
            // A receive of zero bytes or an error closes both client and upstream.
            if (n <= 0) {
                CloseClient();
            } else {
                parser.Feed(buffer, static_cast<std::size_t>(n));
                devsim::FrameParser::Frame frame;
                std::size_t skipped = 0;
                for (;;) {
                    const auto r = parser.Next(frame, skipped);
                    if (r == devsim::FrameParser::Result::NeedMore) {
                        break;
                    }
                    // Results other than NeedMore and FrameReady forward nothing, and the loop
                    // asks the parser again.
                    if (r == devsim::FrameParser::Result::FrameReady &&
                        !m_filter.Drop(frame.command)) {
                        const auto bytes = devsim::BuildRequestFrame(frame.command);
                        SendAll(m_upstream, bytes.data(), bytes.size());
                    }
                }
            }
        }
        if (m_upstream >= 0 && (p[3].revents & ready) != 0) {
            const long n = net::Receive(m_upstream, buffer, sizeof buffer);
            if (n <= 0) {
                CloseClient();
            } else {
                SendAll(m_client, buffer, static_cast<std::size_t>(n));
            }
        }
        if ((p[1].revents & net::POLL_READABLE) != 0) {
            const int fd = net::Accept(m_listenFd);
            if (fd >= 0) {
                // A second client is refused while one is held.
                if (m_client >= 0) {
                    net::CloseSocket(fd);  // one client at a time
                } else {
                    // Each client gets its own upstream connection; if the front end refuses it,
                    // the new client is closed at once.
                    m_upstream = net::OpenLoopbackConnection(m_upstreamPort);
                    if (m_upstream < 0) {
                        net::CloseSocket(fd);
                    } else {
                        net::SetNoDelay(fd);
                        m_client = fd;
                        // A fresh parser per client keeps leftover bytes of the old connection out
                        // of the new one's frames.
                        parser = devsim::FrameParser{};
                    }
                }
            }
        }
    }
}

// ---- Rig ----

RigSetup SetupFor(LinkKind link) {
    RigSetup s;
    s.tcp = link == LinkKind::Socket;
    s.hid = link == LinkKind::Hid;
    return s;
}

devsim::DeviceOptions FastOptions() {
    devsim::DeviceOptions o;
    // Zero chunk pause and zero erase time remove the model's waits.
    o.chunkPauseMs = 0;
    o.eraseTime = 0;
    return o;
}

namespace {

// Every rig's device checks the timing of what the controller and the worker send.
devsim::DeviceOptions Timed(devsim::DeviceOptions options) {
    options.checkTiming = true;
    return options;
}

}  // namespace

// Both models are built whatever the setup, each with timing checks on; only the front ends follow
// tcp and hid.
Rig::Rig(const RigSetup& setup)
    : tcpModel(Timed(setup.options), setup.faults),
      hidModel(Timed(setup.options), setup.faults),
      m_setup(setup) {
    if (m_setup.tcp) {
        std::uint16_t port = 0;
        if (m_setup.connectAtStart) {
            // Started at once on port 0, so the front end's chosen port is read after Start.
            m_tcp = std::make_unique<devsim::TcpFrontEnd>(tcpModel, 0);
            m_tcp->Start();
            port = m_tcp->Port();
        } else {
            // The controller needs the port before the front end starts: take a free one now.
            net::CloseSocket(ListenLoopback(port, false));
            m_tcp = std::make_unique<devsim::TcpFrontEnd>(tcpModel, port);
        }
        m_socketPort = port;
        // The controller is pointed at the proxy's port; if the proxy fails to start, it talks to
        // the front end directly.
        if (m_setup.filter) {
            m_proxy = std::make_unique<FilterProxy>(port, m_filter);
            if (m_proxy->Start()) {
                m_socketPort = m_proxy->Port();
            }
        }
    } else {
        // Bound but not listening: every connection attempt is refused, and no other test can
        // take the port meanwhile.
        m_blockedPortFd = ListenLoopback(m_socketPort, false);
    }
    if (m_setup.hid) {
        m_hidFront = std::make_shared<devsim::HidFrontEnd>(hidModel);
    }
    m_device = std::make_unique<CDeviceBase>(m_platform, m_socketPort);
    // The worker takes its one served type slot; Attach runs after, so a typeSlots bit for that
    // type replaces the worker's callback with the recorder's.
    if (m_setup.worker) {
        m_worker = std::make_unique<TransferWorker>();
        m_worker->m_pDevice = m_device.get();
        m_device->m_typeCallback[TransferWorker::SERVED_DEVICE_TYPE] =
            &TransferWorker::OnDeviceEvent;
        m_device->m_typeUser[TransferWorker::SERVED_DEVICE_TYPE] = m_worker.get();
    }
    m_recorder.Attach(*m_device, m_setup.typeSlots);
    // The TCP front end was already started above, so only the HID link remains to plug.
    if (m_setup.connectAtStart) {
        PlugHid();
    }
}

Rig::~Rig() {
    // The worker goes first because it holds a pointer to the device. The device is destroyed,
    // ending its threads, before the timing counters are read, so no traffic can still arrive;
    // proxy and TCP front end stop last.
    DestroyWorker();
    if (m_hidFront) {
        m_hidFront->Shutdown();
    }
    m_device.reset();
    // Nothing came before the device was ready for it.
    EXPECT_EQ(tcpModel.Counters().timingViolations, 0u) << "socket link";
    EXPECT_EQ(hidModel.Counters().timingViolations, 0u) << "HID link";
    if (m_proxy) {
        m_proxy->Stop();
    }
    if (m_tcp) {
        m_tcp->Stop();
    }
    net::CloseSocket(m_blockedPortFd);
}

// Both calls do nothing for a link that is absent or already up.
void Rig::Connect() {
    StartTcp();
    PlugHid();
}

void Rig::StartTcp() {
    if (m_tcp && !m_tcp->Running()) {
        m_tcp->Start();
    }
}

void Rig::StartController() {
    m_device->Start();
}

void Rig::DestroyWorker() {
    m_worker.reset();
}

void Rig::UnplugHid() {
    // m_hidSlot -1 means unplugged, so a repeated unplug does nothing.
    if (m_hidSlot >= 0) {
        m_platform.Unplug(m_hidSlot);
        m_hidSlot = -1;
    }
}

void Rig::PlugHid() {
    // Each plug uses the same front end and model, so device state carries across unplugs; with
    // filtering, a new wrapper is made per plug.
    if (m_hidSlot >= 0 || !m_hidFront) {
        return;
    }
    if (m_setup.filter) {
        m_hidSlot = m_platform.Plug(std::make_shared<FilteringHidDevice>(m_hidFront, m_filter));
    } else {
        m_hidSlot = m_platform.Plug(m_hidFront);
    }
}

void Rig::StopTcp() {
    if (m_tcp) {
        m_tcp->Stop();
    }
}

// Presence means a NOTIFY_DEVICE value 1 on the global slot; the count is at least one, so once
// present in a run it returns at once.
bool Rig::WaitPresent(std::chrono::milliseconds limit) {
    return m_recorder.WaitForCount(NOTIFY_DEVICE, 1, GLOBAL_SLOT, 1, limit);
}

// Job ends seen so far on the global slot, meant as the endsBefore of a later WaitJobEnd.
int Rig::JobEnds() const {
    int count = 0;
    for (const Notice& n : m_recorder.Notices()) {
        if (n.code == NOTIFY_JOB_END && n.slot == GLOBAL_SLOT) {
            ++count;
        }
    }
    return count;
}

// Returns the value of the job end after the first endsBefore ones; with endsBefore 2, the third
// job-end notice counts. It stays -1 when the limit passes first.
int Rig::WaitJobEnd(int endsBefore, std::chrono::milliseconds limit) {
    int value = -1;
    m_recorder.WaitFor(
        [&](const std::vector<Notice>& all) {
            int seen = 0;
            for (const Notice& n : all) {
                if (n.code == NOTIFY_JOB_END && n.slot == GLOBAL_SLOT && ++seen > endsBefore) {
                    value = n.value;
                    return true;
                }
            }
            return false;
        },
        limit);
    return value;
}

std::unique_ptr<ExImageBlock> MakeTestBlock(std::uint32_t seed) {
    auto block = std::make_unique<ExImageBlock>();
    // The same seed always gives the same random bytes, so a test can rebuild the block it sent.
    std::mt19937 random(seed);
    for (std::uint8_t& b : block->bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    PutLe32(block->bytes + BLOCK_OFF_MAGIC, EXIMAGE_MAGIC);
    PutLe32(block->bytes + BLOCK_OFF_VERSION, EXIMAGE_VERSION);
    PutLe32(block->bytes + BLOCK_OFF_SIZE, static_cast<std::uint32_t>(EXIMAGE_SIZE));
    // The checksum is computed after every other header field is written.
    PutLe32(block->bytes + BLOCK_OFF_CHECKSUM, ExImageChecksum(*block));
    return block;
}

void RequestPrefix(TransferWorker& worker, const ExImageBlock& block, std::int32_t length) {
    // Under the worker's buffer lock: one block is loaded, the buffer is cut to length and zeroed
    // up to capacity, then the write request is raised, so the worker sees only the prefix. length
    // must lie between 0 and capacity; a failed ASSERT_TRUE returns from this function only,
    // leaving no request set.
    std::lock_guard lock(worker.BufferLock());
    worker.ClearBuffer();
    ASSERT_TRUE(worker.AppendBlock(block));
    worker.m_buffer.length = length;
    std::memset(worker.m_buffer.data + length, 0,
                static_cast<std::size_t>(worker.m_buffer.capacity - length));
    worker.SetWriteRequest();
}

bool CommandLockFree(CDeviceBase& device) {
    bool free = false;
    // From another thread: the lock is re-entrant for a thread that holds it. The poller takes
    // it for each identity query, so a few tries are needed; a lock kept held fails them all.
    std::thread probe([&] {
        // Gives up after five seconds; free is written only by the probe and read after the join.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!free && std::chrono::steady_clock::now() < end) {
            if (device.m_hCommandLock.try_lock()) {
                free = true;
                device.m_hCommandLock.unlock();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    probe.join();
    return free;
}

}  // namespace kestro::test
