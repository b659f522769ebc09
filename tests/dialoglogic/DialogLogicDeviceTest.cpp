// The dialog's behaviour against an emulated device (kestro-devsim as a separate process,
// reached through the bridge with the socket link's own reply window): the lamps, the device
// texts, a configuration saved and written, the result box, and the storage afterwards.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "RecordingView.h"
#include "cli/CliProcess.h"
#include "dialoglogic/ControlIds.h"
#include "eximage/ConfigFile.h"
#include "link/SimHidPlatform.h"
#include "support/ExpectedBlock.h"
#include "support/TempDir.h"

namespace kestro::dialogtest {
namespace {

using namespace kestro::dialog;

// Start appends each test's emulator arguments to the fast-device set, launches the emulator in
// the temporary folder, builds the logic with the recording view in all four view roles and the
// emulator's port, and calls OnInitDialog. Pump lets the logic handle its queued notices until a
// condition holds or the limit passes, and the tests wait for both lamps to be green before
// acting. TearDown destroys the logic before stopping the emulator. The first test does the same
// before reading the storage file, so the file it reads belongs to a stopped process.
constexpr int kDeviceMs = 20000;
// Used only for the wait on the result box after OnUpdateExImage, where the whole block is written
// and read back.
constexpr int kWriteMs = 120000;

class DialogLogicDevice : public ::testing::Test {
protected:
    // Call it once at the start of each test; m_logic stays null until it has run.
    void Start(const std::vector<std::string>& devsimArgs) {
        std::vector<std::string> args = test::FastDevice();
        args.insert(args.end(), devsimArgs.begin(), devsimArgs.end());
        m_devsim = std::make_unique<test::DevSim>(m_dir.Path(), args);
        ASSERT_TRUE(m_devsim->Ok());
        m_logic = std::make_unique<KestroDialogLogic>(
            KestroDialogLogic::Parts{m_view, m_view, m_view, m_view, &m_hid, m_devsim->Port()});
        m_logic->OnInitDialog();
    }
    void TearDown() override {
        m_logic.reset();
        if (m_devsim) {
            m_devsim->Stop();
        }
    }
    // The tests read the device texts and the Update button only once this holds.
    bool BothLampsGreen() {
        return m_view.lamps[IDC_FLAG_USBLINK] == FLAG_GREEN &&
               m_view.lamps[IDC_FLAG_DEVICE] == FLAG_GREEN;
    }
    // Returns false if the limit passes first; every caller ASSERTs on the result.
    bool Pump(const std::function<bool()>& until, int limitMs) {
        return m_view.Pump(*m_logic, until, limitMs);
    }
    // Reads the emulator's storage file whole; the first test stops the emulator before calling
    // this.
    std::vector<std::uint8_t> Storage() {
        std::ifstream in(m_devsim->StorageFile(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::TempDir m_dir;
    RecordingView m_view;
    SimHidPlatform m_hid;  // no HID device: the bridge is the only way to the device
    std::unique_ptr<test::DevSim> m_devsim;
    std::unique_ptr<KestroDialogLogic> m_logic;
};

TEST_F(DialogLogicDevice, ConfigurationSavedWrittenAndLoadedBack) {
    Start({});
    ASSERT_TRUE(Pump([&] { return BothLampsGreen(); }, kDeviceMs));
    EXPECT_EQ(m_view.texts[IDC_EDIT_HARDWARE], u"Haldor V2.0.x");
    EXPECT_EQ(m_view.texts[IDC_EDIT_SOFTWARE], u"APP:V1.02.03");
    EXPECT_TRUE(m_view.enabled[IDC_BTN_UPDATE]);

    // "Modify Config", the text typed, "Save Config" into a file.
    const auto file = m_dir.Path() / "device.elg";
    // The first call enters edit mode. The second, made after the fields are set and a file answer
    // is queued, is "Save Config" into that file.
    m_logic->OnModifyConfig();
    m_view.Type(IDC_EDIT_EMAIL, u"owner@kestro.example");
    m_view.combo = 1;
    m_view.fileAnswers.push_back(file);
    m_logic->OnModifyConfig();
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(m_view.enabled[IDC_BTN_UPDATE]);

    // "Update ExImage": the result box says it worked.
    m_logic->OnUpdateExImage();
    // The wait ends at the first message of any kind, which must be the result box.
    ASSERT_TRUE(Pump([&] { return !m_view.messages.empty(); }, kWriteMs));
    EXPECT_EQ(m_view.messages, std::vector<std::u16string>{u"更新成功"});
    EXPECT_EQ(m_view.progress, 0);
    EXPECT_TRUE(m_view.enabled[IDC_BTN_UPDATE]);

    // The storage holds the block built from the saved file.
    m_logic.reset();
    m_devsim->Stop();
    std::ifstream elg(file, std::ios::binary);
    const std::vector<std::uint8_t> expected = test::ExpectedBlockFromElg(
        {std::istreambuf_iterator<char>(elg), std::istreambuf_iterator<char>()});
    // The expected block is built from the saved file's bytes. Its owner text starts at
    // BLOCK_OFF_TEXT, so the 'o' of the typed address lands there.
    ASSERT_EQ(expected.size(), EXIMAGE_SIZE);
    EXPECT_EQ(expected[BLOCK_OFF_TEXT], 'o');
    const auto storage = Storage();
    ASSERT_GE(storage.size(), EXIMAGE_SIZE);
    // Only the first EXIMAGE_SIZE bytes of storage are compared; the file may be longer.
    EXPECT_EQ(std::memcmp(storage.data(), expected.data(), EXIMAGE_SIZE), 0);

    // "Load Config" brings the file back into a new window's fields.
    RecordingView fresh;
    SimHidPlatform hid;
    // A second logic with its own view and HID platform is given port 1 as its bridge port; only a
    // file load is asked of it.
    KestroDialogLogic again(KestroDialogLogic::Parts{fresh, fresh, fresh, fresh, &hid, 1});
    again.OnInitDialog();
    fresh.fileAnswers.push_back(file);
    again.OnLoadConfig();
    EXPECT_TRUE(fresh.messages.empty());
    EXPECT_EQ(fresh.texts[IDC_EDIT_EMAIL], u"owner@kestro.example");
    EXPECT_EQ(fresh.combo, 1);
}

TEST_F(DialogLogicDevice, ReadBackFaultSaysTheUpdateFailed) {
    // The emulator alters the stored byte at 20000, so the read-back comparison after the write
    // fails there.
    Start({"--flip-byte-at", "20000"});
    ASSERT_TRUE(Pump([&] { return BothLampsGreen(); }, kDeviceMs));
    m_logic->OnUpdateExImage();
    ASSERT_TRUE(Pump([&] { return !m_view.messages.empty(); }, kWriteMs));
    EXPECT_EQ(m_view.messages, std::vector<std::u16string>{u"更新失败"});
    EXPECT_EQ(m_logic->Worker().LastFailure(), JobFailure::Mismatch);
    // 20000 in hexadecimal is 0x4E20, the offset of the flipped byte.
    EXPECT_EQ(m_logic->Worker().FailureAddress(), std::int64_t{0x004E20});
    EXPECT_TRUE(m_view.enabled[IDC_BTN_UPDATE]);
}

TEST_F(DialogLogicDevice, TheEmulatorGoneTurnsTheLampsRedAndClearsTheTexts) {
    Start({});
    ASSERT_TRUE(Pump([&] { return BothLampsGreen(); }, kDeviceMs));
    // The emulator going away mid-session is the loss under test.
    m_devsim->Stop();
    ASSERT_TRUE(Pump(
        [&] {
            return m_view.lamps[IDC_FLAG_USBLINK] == FLAG_RED &&
                   m_view.lamps[IDC_FLAG_DEVICE] == FLAG_RED;
        },
        kDeviceMs));
    EXPECT_EQ(m_view.texts[IDC_EDIT_HARDWARE], u"");
    EXPECT_EQ(m_view.texts[IDC_EDIT_SOFTWARE], u"");
    EXPECT_FALSE(m_view.enabled[IDC_BTN_UPDATE]);
    EXPECT_FALSE(m_view.enabled[IDC_BTN_ERASE]);
    // Load Config needs no device, so it stays enabled.
    EXPECT_TRUE(m_view.enabled[IDC_BTN_LOAD_CONFIG]);
}

}  // namespace
}  // namespace kestro::dialogtest
