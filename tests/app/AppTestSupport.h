#pragma once
// Helpers of the dialog's tests: scripted answers for file dialogs and message boxes, a
// loopback port that refuses connections, the emulated device as a separate process, BMP
// files for the logo buttons, and a dialog fixture with its seams filled.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/KestroDlg.h"
#include "app/QtDialogServices.h"
#include "common/ByteOrder.h"
#include "link/SimHidPlatform.h"
#include "support/RefusingPort.h"

namespace kestro::apptest {

using test::RefusingPort;

// A home folder of the test process's own: HOME and the XDG folders point into a fresh
// temporary folder, removed again at exit, so nothing a test runs (Qt's file dialog keeps its
// history in XDG_CONFIG_HOME, for instance) writes into the home of whoever runs the tests.
// Child processes inherit it. Call it from the test class's initMain, which QtTest runs before
// the application object exists.
class PrivateHome {
public:
    PrivateHome() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestro-test-home-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("kestro tests: cannot make a private home folder");
            std::exit(1);
        }
        m_path = pattern;
        ::setenv("HOME", m_path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_path / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_path / ".cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_path / ".local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_path / ".local/state").c_str(), 1);
    }
    ~PrivateHome() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void UsePrivateHome() {
    static PrivateHome home;
}

// A file request as the dialog made it, in Qt's strings.
struct AskedFile {
    QString title;
    QString defaultSuffix;
    QString initialName;
    QString filter;
};

// Answers the dialog's file dialogs from a queue and records every request and message.
class ScriptedServices : public dialog::IDialogServices {
public:
    std::deque<QString> fileAnswers;  // a null text or an empty queue: cancelled
    std::vector<AskedFile> fileRequests;
    std::vector<QString> messages;
    std::deque<bool> questionAnswers;  // an empty queue: No
    std::vector<QString> questions;
    std::function<void(const AskedFile&)> onFileRequest;
    std::function<void(const QString&)> onMessage;

    std::optional<dialog::ChosenFile> AskFile(const dialog::FileRequest& request) override {
        fileRequests.push_back({QString::fromStdU16String(request.title),
                                QString::fromStdU16String(request.defaultSuffix),
                                QString::fromStdU16String(request.initialName),
                                QString::fromStdU16String(request.filter)});
        if (onFileRequest) {
            onFileRequest(fileRequests.back());
        }
        if (fileAnswers.empty()) {
            return std::nullopt;
        }
        const QString answer = fileAnswers.front();
        fileAnswers.pop_front();
        if (answer.isNull()) {
            return std::nullopt;
        }
        return dialog::ChosenFile{std::filesystem::path(QFile::encodeName(answer).toStdString()),
                                  answer.toStdU16String()};
    }
    void ShowMessage(const std::u16string& text16) override {
        const QString text = QString::fromStdU16String(text16);
        messages.push_back(text);
        if (onMessage) {
            onMessage(text);
        }
    }
    bool Question(const std::u16string& text) override {
        questions.push_back(QString::fromStdU16String(text));
        if (questionAnswers.empty()) {
            return false;
        }
        const bool yes = questionAnswers.front();
        questionAnswers.pop_front();
        return yes;
    }
};

// kestro-devsim as a separate process on a port it picks itself.
class DevsimProcess {
public:
    ~DevsimProcess() { Stop(); }

    // Starts it with `args` and waits until it says where it listens.
    bool Start(const QStringList& args) {
        m_process.setProgram(QStringLiteral(KESTRO_DEVSIM_PATH));
        m_process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + args);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            return false;
        }
        static const QRegularExpression re(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            m_process.waitForReadyRead(100);
            m_output += m_process.readAllStandardOutput();
            const QRegularExpressionMatch m = re.match(QString::fromUtf8(m_output));
            if (m.hasMatch()) {
                m_port = static_cast<std::uint16_t>(m.captured(1).toUInt());
                return true;
            }
            if (m_process.state() == QProcess::NotRunning) {
                return false;
            }
        }
        return false;
    }

    // Ends it with SIGTERM (it saves its storage file) and waits for it.
    bool Stop() {
        if (m_process.state() == QProcess::NotRunning) {
            return true;
        }
        m_process.terminate();
        const bool ended = m_process.waitForFinished(20000);
        if (!ended) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        m_output += m_process.readAllStandardOutput();
        return ended && m_process.exitStatus() == QProcess::NormalExit;
    }

    std::uint16_t Port() const { return m_port; }
    QByteArray Output() {
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }

private:
    QProcess m_process;
    QByteArray m_output;
    std::uint16_t m_port = 0;
};

// A 16-bit R5G6B5 bitmap of `side` × |height| pixels with 72 header bytes: 14-byte file header,
// a 40-byte information header with BI_BITFIELDS, the three masks, and 6 spare bytes. The
// pixels come from `pixel(x, y)` with y counted from the top.
inline std::vector<unsigned char> MakeRgb565Bmp(int side, int height,
                                                const std::function<std::uint16_t(int, int)>& pixel,
                                                int infoHeaderSize = 40) {
    const int rows = height < 0 ? -height : height;
    const std::size_t pixels = static_cast<std::size_t>(side) * rows * 2;
    std::vector<unsigned char> b(72 + pixels, 0);
    b[0] = 'B';
    b[1] = 'M';
    PutLe32(b.data() + 2, static_cast<std::uint32_t>(b.size()));
    PutLe32(b.data() + 10, infoHeaderSize == 56 ? 70 : 72);
    PutLe32(b.data() + 14, static_cast<std::uint32_t>(infoHeaderSize));
    PutLe32(b.data() + 18, static_cast<std::uint32_t>(side));
    PutLe32(b.data() + 22, static_cast<std::uint32_t>(height));
    PutLe16(b.data() + 26, 1);
    PutLe16(b.data() + 28, 16);
    PutLe32(b.data() + 30, 3);  // BI_BITFIELDS
    PutLe32(b.data() + 34, static_cast<std::uint32_t>(pixels));
    PutLe32(b.data() + 54, 0xF800);
    PutLe32(b.data() + 58, 0x07E0);
    PutLe32(b.data() + 62, 0x001F);
    const std::size_t offBits = GetLe32(b.data() + 10);
    for (int row = 0; row < rows; ++row) {
        const int y = height > 0 ? rows - 1 - row : row;  // bottom-up when the height is positive
        for (int x = 0; x < side; ++x) {
            PutLe16(b.data() + offBits + (static_cast<std::size_t>(row) * side + x) * 2,
                    pixel(x, y));
        }
    }
    b.resize(72 + pixels);
    return b;
}

constexpr std::uint16_t RGB565_RED = 0xF800;
constexpr std::uint16_t RGB565_GREEN = 0x07E0;
constexpr std::uint16_t RGB565_BLUE = 0x001F;
constexpr std::uint16_t RGB565_WHITE = 0xFFFF;

// Four quadrants: red top-left, green top-right, blue bottom-left, white bottom-right.
inline std::uint16_t Quadrants(int x, int y, int side) {
    const bool left = x < side / 2;
    const bool top = y < side / 2;
    if (top) {
        return left ? RGB565_RED : RGB565_GREEN;
    }
    return left ? RGB565_BLUE : RGB565_WHITE;
}

inline QString QPath(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// Clicks `control` with the left button the way the window system delivers a click: a press
// and a release on the dialog's window at the control's centre, found by the window's own
// hit-testing. A control that something else covers does not get it.
inline void ClickThroughWindow(QWidget* dialog, QWidget* control) {
    QWidget* top = dialog->window();
    const QPoint at = control->mapTo(top, control->rect().center());
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
}

// Types `text` into the dialog's focused control the way the window system delivers typing:
// a key press and release on the dialog's window per character, each carrying its character
// (QTest::keyClicks takes Latin-1 only).
inline void TypeThroughWindow(QWidget* dialog, const QString& text) {
    QWindow* window = dialog->window()->windowHandle();
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Click, window, static_cast<Qt::Key>(c.toUpper().unicode()),
                            QString(c), Qt::NoModifier);
    }
}

// Spins the event loop until `done` holds or `ms` passed; true when it holds.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

// The threads of this process that carry the program's own name: the main thread and the
// threads the core starts. Qt's own threads (its pool, for instance) carry names of their own
// and may stay for the life of the process, so they are not counted.
inline int ProgramThreadCount() {
    auto nameOf = [](const std::filesystem::path& task) {
        std::ifstream comm(task / "comm");
        std::string name;
        std::getline(comm, name);
        return name;
    };
    const std::string program = nameOf("/proc/self");
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (nameOf(it->path()) == program) {
            ++n;
        }
    }
    return n;
}

}  // namespace kestro::apptest
