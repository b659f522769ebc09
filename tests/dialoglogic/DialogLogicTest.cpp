// The dialog's behaviour without a window: the device texts, the enabling rows, edit mode, the
// notifications, the configuration and logo commands with their messages, and the port that
// carries the notifications. A recording view stands in for the window; no device answers
// (an empty simulated HID platform and a bridge port that refuses).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "RecordingView.h"
#include "common/ByteOrder.h"
#include "common/Utf16.h"
#include "dialoglogic/BridgePort.h"
#include "dialoglogic/ControlIds.h"
#include "dialoglogic/EnablingRules.h"
#include "dialoglogic/MDevice.h"
#include "eximage/ConfigFile.h"
#include "eximage/LogoConvert.h"
#include "eximage/LogoFile.h"
#include "link/SimHidPlatform.h"
#include "support/ExpectedBlock.h"
#include "support/RefusingPort.h"
#include "support/TempDir.h"

namespace kestro::dialogtest {
namespace {

using namespace kestro::dialog;
using V = std::vector<Call>;

// The free tests check CMDevice's model and version texts in its one shared buffer,
// ChooseBridgePort's parsing, and each enabling rule's exact call sequence on a fresh
// RecordingView. The DialogLogic fixture builds the logic on the refusing port and runs
// OnInitDialog; SetReady writes the device fields directly, so presence and job notices can be
// delivered by hand. Tests then call the On... handlers with file, question and picture answers
// queued in the view beforehand. They check the view's fields, lamps and messages, the record, and
// files in a temporary folder. Last come the dropping of notices after the window closes and
// NotifyPort's ordering across threads.
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// For an absent file the failed stream yields no bytes, so the result is an empty vector.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A logo file of one colour.
std::vector<std::uint8_t> LogoFile(std::uint32_t side, std::uint16_t color) {
    // side * side is computed in std::size_t, so the pixel count does not wrap at 32 bits.
    const std::vector<std::uint16_t> pixels(std::size_t{side} * side, color);
    return BuildLogoFile(pixels, side);
}

// --- the device texts

struct ModelCase {
    // type goes to m_deviceType and hw to m_hwCode, each narrowed to 16 bits.
    int type, hw;
    const char16_t* name;
};
class ModelName : public ::testing::TestWithParam<ModelCase> {};
TEST_P(ModelName, NamesTheListedPairsOnly) {
    CMDevice d;
    // A version text is made first. The empty names below then show that the shared buffer is
    // cleared, not left holding that text.
    d.m_verMajor = 9;
    d.GetVersionText();  // a previous text must not survive
    d.m_deviceType = static_cast<std::uint16_t>(GetParam().type);
    d.m_hwCode = static_cast<std::uint16_t>(GetParam().hw);
    EXPECT_EQ(std::u16string(d.GetModelName()), GetParam().name);
}
// Only the exact listed pairs have names. Neighbours of named pairs, such as (1, 3), (3, 1), (7,
// 2) and (64, 2), and the types 0, 8, 63, 65 and 255 all give an empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelName,
    ::testing::Values(ModelCase{1, 1, u"Pellow V1 [Test Platform]"}, ModelCase{1, 2, u"Vesk_Q V1"},
                      ModelCase{1, 4, u"Aubrel V1.0"}, ModelCase{2, 1, u"Corvane ECU V1.3.x"},
                      ModelCase{2, 2, u"Corvane ECU V1.4.x"}, ModelCase{3, 2, u"Haldor V2.0.x"},
                      ModelCase{4, 1, u"Quillet V1.0.x"}, ModelCase{5, 1, u"Brisel V1.0.x"},
                      ModelCase{6, 1, u"Morrant V1.0.x"}, ModelCase{7, 1, u"Navrel V1.0.x"},
                      ModelCase{64, 1, u"Kelvane V1.x"}, ModelCase{0, 1, u""}, ModelCase{1, 3, u""},
                      ModelCase{3, 1, u""}, ModelCase{3, 0, u""}, ModelCase{7, 2, u""},
                      ModelCase{8, 1, u""}, ModelCase{63, 1, u""}, ModelCase{64, 2, u""},
                      ModelCase{65, 1, u""}, ModelCase{255, 1, u""}, ModelCase{3, 4095, u""}));

struct VersionCase {
    int boot, major, minor, patch;
    const char16_t* text;
};
class VersionText : public ::testing::TestWithParam<VersionCase> {};
TEST_P(VersionText, ShowsTheBootLoaderOrTheApplication) {
    CMDevice d;
    d.m_deviceType = 3;
    d.m_hwCode = 2;
    d.GetModelName();  // a longer text before must not leave a tail
    // m_bBoot chooses the format: 0 selects the application text, and the other listed values (1
    // and 2) select the boot-loader text.
    d.m_bBoot = static_cast<std::uint32_t>(GetParam().boot);
    d.m_verMajor = static_cast<std::uint8_t>(GetParam().major);
    d.m_verMinor = static_cast<std::uint8_t>(GetParam().minor);
    d.m_verPatch = static_cast<std::uint8_t>(GetParam().patch);
    EXPECT_EQ(std::u16string(d.GetVersionText()), GetParam().text);
}
// The application text pads minor and patch to two digits (2 becomes 02, 15 stays 15) and lets
// wider values grow (100 stays 100). The boot-loader text shows only major and minor, so patches
// such as 9 or 1 never appear.
INSTANTIATE_TEST_SUITE_P(Table, VersionText,
                         ::testing::Values(VersionCase{0, 1, 2, 3, u"APP:V1.02.03"},
                                           VersionCase{0, 2, 0, 15, u"APP:V2.00.15"},
                                           VersionCase{0, 1, 100, 3, u"APP:V1.100.03"},
                                           VersionCase{0, 255, 255, 255, u"APP:V255.255.255"},
                                           VersionCase{0, 0, 0, 0, u"APP:V0.00.00"},
                                           VersionCase{1, 1, 5, 9, u"BOOT:V1.05"},
                                           VersionCase{1, 12, 123, 0, u"BOOT:V12.123"},
                                           VersionCase{2, 3, 7, 1, u"BOOT:V3.07"}));

TEST(DeviceTexts, ModelNameThenVersionShareOneBuffer) {
    CMDevice d;
    d.m_deviceType = 1;
    d.m_hwCode = 1;
    d.m_verMajor = 1;
    d.m_verMinor = 2;
    d.m_verPatch = 3;
    // Both getters return the same buffer, so the model name must be copied, as model is here,
    // before GetVersionText overwrites it.
    const char16_t* first = d.GetModelName();
    const std::u16string model = first;
    const char16_t* second = d.GetVersionText();
    EXPECT_EQ(static_cast<const void*>(first), static_cast<const void*>(second));
    EXPECT_EQ(model, u"Pellow V1 [Test Platform]");
    EXPECT_EQ(std::u16string(second), u"APP:V1.02.03");
}

// --- the bridge's port

TEST(BridgePort, UnsetIsTheFixedPortAndOnlyAPortNumberIsTaken) {
    // With the variable unset, the port is 8987 and ok holds.
    const BridgePortChoice unset = ChooseBridgePort(nullptr);
    EXPECT_TRUE(unset.ok);
    EXPECT_EQ(unset.port, 8987);
    for (const auto& [value, port] :
         std::vector<std::pair<const char*, int>>{{"1", 1}, {"40123", 40123}, {"65535", 65535}}) {
        const BridgePortChoice c = ChooseBridgePort(value);
        EXPECT_TRUE(c.ok) << value;
        EXPECT_EQ(c.port, port) << value;
        EXPECT_TRUE(c.error.empty()) << value;
    }
    // Only plain decimals from 1 to 65535 are taken. Empty, zero, out-of-range, signed, padded,
    // hexadecimal, leading-zero and non-digit values are refused. 4294967376 is 2^32 + 80, so a
    // parse that wrapped at 32 bits would read 80; it must be refused too.
    for (const char* bad : {"", "0", "65536", "99999", "123456", "-1", "+80", " 80", "80 ", "0x50",
                            "080", "8o", "port", "4294967376"}) {
        const BridgePortChoice c = ChooseBridgePort(bad);
        EXPECT_FALSE(c.ok) << '"' << bad << '"';
        // Each refusal names the variable and quotes the value exactly as given.
        EXPECT_NE(c.error.find("KESTRO_TEST_BRIDGE_PORT"), std::string::npos) << c.error;
        EXPECT_NE(c.error.find('"' + std::string(bad) + '"'), std::string::npos) << c.error;
    }
}

// --- the enabling rows

constexpr int kEmail = IDC_EDIT_EMAIL, kCombo = IDC_COMBO_FONT_SIZE, kBig = IDC_BTN_BIG_LOGO,
              kSmall = IDC_BTN_SMALL_LOGO, kLoad = IDC_BTN_LOAD_CONFIG,
              kModify = IDC_BTN_MODIFY_CONFIG, kUpdate = IDC_BTN_UPDATE, kErase = IDC_BTN_ERASE;

struct RowCase {
    const char* name;
    std::function<void(IDialogControls&)> apply;
    V expected;
};
class EnablingRow : public ::testing::TestWithParam<RowCase> {};
// apply runs on a fresh RecordingView, and the recorded calls must equal expected exactly, order
// included.
TEST_P(EnablingRow, MakesItsCallsInOrder) {
    RecordingView view;
    GetParam().apply(view);
    EXPECT_EQ(view.calls, GetParam().expected);
}
// Entering edit mode gives the same row whether or not the device is ready: the four edit controls
// on, Update and Erase off, and the two buttons renamed.
const V kEnter{En(kEmail, true),    En(kCombo, true),  En(kBig, true),
               En(kSmall, true),    En(kLoad, true),   En(kModify, true),
               En(kUpdate, false),  En(kErase, false), Tx(kModify, u"Save Config"),
               Tx(kLoad, u"Cancel")};
// Leaving edit mode turns the edit controls off and lets Update and Erase follow ready.
V Leave(bool ready) {
    return {En(kEmail, false),        En(kCombo, false), En(kBig, false),
            En(kSmall, false),        En(kLoad, true),   En(kModify, true),
            En(kUpdate, ready),       En(kErase, ready), Tx(kModify, u"Modify Config"),
            Tx(kLoad, u"Load Config")};
}
// jobStart resets the progress before disabling the four buttons. jobEnd enables them and then
// resets progress. Neither row touches the edit controls.
INSTANTIATE_TEST_SUITE_P(
    Table, EnablingRow,
    ::testing::Values(
        RowCase{"start", [](IDialogControls& c) { ApplyStartEnabling(c); },
                V{En(kEmail, false), En(kCombo, false), En(kBig, false), En(kSmall, false),
                  En(kLoad, true), En(kModify, true), En(kUpdate, false), En(kErase, false)}},
        RowCase{"enterNotReady", [](IDialogControls& c) { ApplyEditModeEnabling(c, true, false); },
                kEnter},
        RowCase{"enterReady", [](IDialogControls& c) { ApplyEditModeEnabling(c, true, true); },
                kEnter},
        RowCase{"leaveNotReady", [](IDialogControls& c) { ApplyEditModeEnabling(c, false, false); },
                Leave(false)},
        RowCase{"leaveReady", [](IDialogControls& c) { ApplyEditModeEnabling(c, false, true); },
                Leave(true)},
        RowCase{
            "jobStart", [](IDialogControls& c) { ApplyJobStartEnabling(c); },
            V{Pg(0), En(kLoad, false), En(kModify, false), En(kUpdate, false), En(kErase, false)}},
        RowCase{"jobEnd", [](IDialogControls& c) { ApplyJobEndEnabling(c); },
                V{En(kLoad, true), En(kModify, true), En(kUpdate, true), En(kErase, true), Pg(0)}}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

// --- the logic with a recording window and no device

class DialogLogic : public ::testing::Test {
protected:
    void SetUp() override {
        // The test stops at once if RefusingPort has no port. The logic gets that port, so every
        // bridge connection is turned away.
        ASSERT_NE(m_refusing.Port(), 0);
        m_logic = std::make_unique<KestroDialogLogic>(
            KestroDialogLogic::Parts{m_view, m_view, m_view, m_view, &m_hid, m_refusing.Port()});
        m_logic->OnInitDialog();
    }
    void TearDown() override { m_logic.reset(); }

    // The device as the controller would report it, without one.
    void SetReady(bool link, bool device) {
        // Writes the presence flags and identity fields directly. Type 3 with hardware 2 gives
        // "Haldor V2.0.x", and 1.2.3 gives the application text the tests expect.
        CDeviceBase& d = m_logic->Device();
        d.m_bLinkPresent = link ? 1 : 0;
        d.m_bDevicePresent = device ? 1 : 0;
        d.m_deviceType = 3;
        d.m_hwCode = 2;
        d.m_verMajor = 1;
        d.m_verMinor = 2;
        d.m_verPatch = 3;
    }
    std::string EnabledSet() {
        // One character per control, in the order e-mail, font combo, big logo, small logo, Load,
        // Modify, Update, Erase; for example, "00001111" means only the four buttons are on.
        std::string s;
        for (int id : {kEmail, kCombo, kBig, kSmall, kLoad, kModify, kUpdate, kErase}) {
            s += m_view.enabled[id] ? '1' : '0';
        }
        return s;
    }

    test::TempDir m_dir;
    RecordingView m_view;
    SimHidPlatform m_hid;
    test::RefusingPort m_refusing;
    std::unique_ptr<KestroDialogLogic> m_logic;
};

TEST_F(DialogLogic, StartsWithTheExchangeTheTitleTheFontSizeAndTheStartRow) {
    // Clears the combo's selection, limits the e-mail field to 31 units and empties it, sets the
    // title, selects font entry 0, and then applies the start row.
    const V expected{{Call::Kind::Combo, kCombo, -1, {}},
                     {Call::Kind::Limit, kEmail, 31, {}},
                     Tx(kEmail, u""),
                     {Call::Kind::Title, 0, 0, u"Kestro V1.0"},
                     {Call::Kind::Combo, kCombo, 0, {}},
                     En(kEmail, false),
                     En(kCombo, false),
                     En(kBig, false),
                     En(kSmall, false),
                     En(kLoad, true),
                     En(kModify, true),
                     En(kUpdate, false),
                     En(kErase, false)};
    // The first calls are the start; the controller's reports of the refusing bridge follow.
    ASSERT_GE(m_view.calls.size(), expected.size());
    // Only this prefix is compared, because reports about the refused bridge may follow at times
    // the test does not control.
    EXPECT_EQ(V(m_view.calls.begin(), m_view.calls.begin() + expected.size()), expected);
    // OnInitDialog leaves the notify port open.
    EXPECT_TRUE(m_logic->Port().IsOpen());
}

TEST_F(DialogLogic, EditModeTogglesAndTheDeviceButtonsFollowReadiness) {
    SetReady(true, true);
    m_logic->OnDeviceNotify(NOTIFY_DEVICE, 1);
    // A device notice with both flags set turns Update and Erase on.
    EXPECT_EQ(EnabledSet(), "00001111");
    EXPECT_EQ(m_view.texts[IDC_EDIT_HARDWARE], u"Haldor V2.0.x");
    EXPECT_EQ(m_view.texts[IDC_EDIT_SOFTWARE], u"APP:V1.02.03");
    EXPECT_EQ(m_view.lamps[IDC_FLAG_DEVICE], FLAG_GREEN);

    m_logic->OnModifyConfig();
    EXPECT_TRUE(m_logic->IsEditMode());
    // In edit mode the four edit controls, Load and Modify are on, and Update and Erase are off.
    EXPECT_EQ(EnabledSet(), "11111100");
    // "Cancel" leaves edit mode and restores nothing.
    m_view.Type(kEmail, u"typed");
    // In edit mode Load is "Cancel". It leaves edit mode without any file dialog and keeps the
    // typed text in the field.
    m_logic->OnLoadConfig();
    EXPECT_FALSE(m_logic->IsEditMode());
    EXPECT_EQ(EnabledSet(), "00001111");
    EXPECT_EQ(m_view.texts[kEmail], u"typed");
    EXPECT_TRUE(m_view.fileRequests.empty());

    // The device goes: lamp red, texts cleared, device buttons off.
    SetReady(true, false);
    m_logic->OnDeviceNotify(NOTIFY_DEVICE, 0);
    EXPECT_EQ(m_view.lamps[IDC_FLAG_DEVICE], FLAG_RED);
    EXPECT_EQ(m_view.texts[IDC_EDIT_HARDWARE], u"");
    // With the device gone, Update and Erase are off while Load and Modify stay on.
    EXPECT_EQ(EnabledSet(), "00001100");
}

TEST_F(DialogLogic, DeviceInfoIsLampThenButtonsThenTexts) {
    SetReady(true, true);
    m_view.calls.clear();
    m_logic->OnDeviceNotify(NOTIFY_DEVICE, 1);
    // The order is fixed: device lamp, then the buttons, then the two texts.
    EXPECT_EQ(m_view.calls,
              (V{Lamp(IDC_FLAG_DEVICE, FLAG_GREEN), En(kUpdate, true), En(kErase, true),
                 Tx(IDC_EDIT_HARDWARE, u"Haldor V2.0.x"), Tx(IDC_EDIT_SOFTWARE, u"APP:V1.02.03")}));
    m_view.calls.clear();
    SetReady(false, true);
    // A link notice with the link flag off changes only the link lamp.
    m_logic->OnDeviceNotify(NOTIFY_LINK, 0);
    EXPECT_EQ(m_view.calls, (V{Lamp(IDC_FLAG_USBLINK, FLAG_RED)}));
}

struct JobCase {
    int value;
    const char16_t* message;
};
class DialogLogicJob : public DialogLogic, public ::testing::WithParamInterface<JobCase> {};
TEST_P(DialogLogicJob, StartProgressAndEndWithTheResultBox) {
    SetReady(true, true);
    m_logic->OnDeviceNotify(NOTIFY_DEVICE, 1);
    m_logic->OnDeviceNotify(NOTIFY_JOB_START, 0);
    // The job-start row turns the four buttons off; the edit controls were already off, so all
    // eight read 0.
    EXPECT_EQ(EnabledSet(), "00000000");
    // A presence notice during the job keeps the device buttons off.
    m_logic->OnDeviceNotify(NOTIFY_DEVICE, 1);
    EXPECT_EQ(EnabledSet(), "00000000");
    // Edit mode entered during a job keeps them off too.
    m_logic->OnModifyConfig();
    m_logic->OnModifyConfig();
    EXPECT_FALSE(m_view.enabled[kUpdate]);
    m_view.fileRequests.clear();
    // Values above 100 do not push the bar past 100: after 130 it still shows 100.
    for (int p : {0, 50, 100, 130}) {
        m_logic->OnDeviceNotify(NOTIFY_JOB_PROGRESS, p);
    }
    EXPECT_EQ(m_view.progress, 100);
    // The end notice shows the result box, resets progress and turns the four buttons back on.
    m_logic->OnDeviceNotify(NOTIFY_JOB_END, GetParam().value);
    EXPECT_EQ(m_view.messages, std::vector<std::u16string>{GetParam().message});
    EXPECT_EQ(m_view.progress, 0);
    EXPECT_EQ(EnabledSet(), "00001111");
}
// Only 0 gives the failure text; both 1 and 7 give the success text.
INSTANTIATE_TEST_SUITE_P(Results, DialogLogicJob,
                         ::testing::Values(JobCase{1, u"更新成功"}, JobCase{0, u"更新失败"},
                                           JobCase{7, u"更新成功"}));

TEST_F(DialogLogic, UnknownCodesChangeNothing) {
    m_view.calls.clear();
    // None of these codes is handled, so the view records no call and no message.
    for (int code : {-1, 2, 3, 99, 400, 405, 1000}) {
        m_logic->OnDeviceNotify(code, 1);
    }
    EXPECT_TRUE(m_view.calls.empty());
    EXPECT_TRUE(m_view.messages.empty());
}

TEST_F(DialogLogic, SaveCapturesTheSettingsAndLoadBringsThemBack) {
    const auto file = m_dir.Path() / "owner.elg";
    // The first OnModifyConfig enters edit mode. The second captures the fields, asks for a file
    // and leaves edit mode.
    m_logic->OnModifyConfig();
    // é is U+00E9, inside the one-byte range, so it is stored as typed.
    m_view.Type(kEmail, u"ann@kestro é");
    m_view.combo = 2;
    m_view.fileAnswers.push_back(file);
    m_logic->OnModifyConfig();  // "Save Config"
    EXPECT_FALSE(m_logic->IsEditMode());
    ASSERT_EQ(m_view.fileRequests.size(), 1u);
    EXPECT_EQ(m_view.fileRequests[0],
              (FileRequest{u"Select File", u"elg", u"kestro.elg", u"kestro (*.elg)|*.elg||"}));
    EXPECT_TRUE(m_view.messages.empty());
    ExImageConfig saved{};
    ASSERT_EQ(LoadConfigFile(file, saved), LoadResult::LoadOk);
    EXPECT_EQ(DecodeOwnerText(saved), u"ann@kestro é");
    EXPECT_EQ(saved.FontIndex(), 2);

    // Into a window whose fields say something else.
    m_view.Type(kEmail, u"other");
    m_view.combo = 0;
    m_view.fileAnswers.push_back(file);
    m_logic->OnLoadConfig();
    // Loading asks with its own title but the same suffix, default name and filter as saving.
    EXPECT_EQ(m_view.fileRequests.back(), (FileRequest{u"选择打开的配置文件", u"elg", u"kestro.elg",
                                                       u"kestro (*.elg)|*.elg||"}));
    EXPECT_EQ(m_view.texts[kEmail], u"ann@kestro é");
    EXPECT_EQ(m_view.combo, 2);
    // The loaded record equals the saved file byte for byte.
    EXPECT_EQ(std::memcmp(m_logic->Config().bytes, saved.bytes, CONFIG_SIZE), 0);
}

// No file answer is queued, so the view's file dialog returns nothing.
TEST_F(DialogLogic, CancelledSaveStillCapturesAndWritesNothing) {
    m_logic->OnModifyConfig();
    m_view.Type(kEmail, u"kept");
    m_view.combo = 3;
    m_logic->OnModifyConfig();  // the file dialog is cancelled
    EXPECT_FALSE(m_logic->IsEditMode());
    EXPECT_EQ(DecodeOwnerText(m_logic->Config()), u"kept");
    EXPECT_EQ(m_logic->Config().FontIndex(), 3);
    // Nothing was written, so the temporary folder stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
}

// The owner text holds one byte per character. "Save Config" with a character above U+00FF
// in the field changes nothing: a message says which character, the record keeps what it
// held, no file is asked for, and edit mode stays so the text can be put right.
struct OwnerTextCase {
    const char* name;
    std::u16string text;
    const char* named;  // what the message must name; null: the text is stored as typed
};
// Test output shows only the case's name, not its UTF-16 text.
inline void PrintTo(const OwnerTextCase& c, std::ostream* os) {
    *os << c.name;
}
class DialogLogicOwnerText : public DialogLogic,
                             public ::testing::WithParamInterface<OwnerTextCase> {};
TEST_P(DialogLogicOwnerText, OnlyCharactersUpToFFReachTheRecord) {
    const OwnerTextCase& c = GetParam();
    // A record with something in it already.
    m_logic->OnModifyConfig();
    m_view.Type(kEmail, u"before");
    m_view.combo = 1;
    m_logic->OnModifyConfig();
    ExImageConfig before{};
    std::memcpy(before.bytes, m_logic->Config().bytes, CONFIG_SIZE);
    m_view.fileRequests.clear();

    const auto file = m_dir.Path() / "owner.elg";
    m_logic->OnModifyConfig();
    m_view.Type(kEmail, c.text);
    m_view.combo = 3;
    m_view.fileAnswers.push_back(file);
    m_logic->OnModifyConfig();  // "Save Config"
    // For text that stays within U+00FF there is no message, edit mode is left, and both the
    // record and the file hold the text unchanged.
    if (c.named == nullptr) {
        EXPECT_TRUE(m_view.messages.empty());
        EXPECT_FALSE(m_logic->IsEditMode());
        EXPECT_EQ(DecodeOwnerText(m_logic->Config()), c.text);
        ExImageConfig saved{};
        ASSERT_EQ(LoadConfigFile(file, saved), LoadResult::LoadOk);
        EXPECT_EQ(DecodeOwnerText(saved), c.text);
        return;
    }
    // The single message names the first unstorable character as U+ plus its code and states the
    // U+00FF limit.
    ASSERT_EQ(m_view.messages.size(), 1u);
    const std::string message = Utf8FromUtf16(m_view.messages[0]);
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_NE(message.find("U+00FF"), std::string::npos) << message;
    // The record keeps the earlier save's bytes, so no character was cut down to its low byte.
    EXPECT_EQ(std::memcmp(m_logic->Config().bytes, before.bytes, CONFIG_SIZE), 0)
        << "the record changed: " << Utf8FromUtf16(DecodeOwnerText(m_logic->Config()));
    EXPECT_TRUE(m_view.fileRequests.empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(m_logic->IsEditMode());
    EXPECT_EQ(EnabledSet().substr(0, 4), "1111") << "the text can be put right";
    EXPECT_EQ(m_view.texts[kEmail], c.text) << "the field keeps what was typed";

    // Put right, it is saved.
    m_view.Type(kEmail, u"ann@example.org");
    m_view.fileAnswers.push_back(file);
    m_logic->OnModifyConfig();
    // Still only the one message from before: the corrected save adds none.
    EXPECT_EQ(m_view.messages.size(), 1u);
    EXPECT_FALSE(m_logic->IsEditMode());
    ExImageConfig saved{};
    ASSERT_EQ(LoadConfigFile(file, saved), LoadResult::LoadOk);
    EXPECT_EQ(DecodeOwnerText(saved), u"ann@example.org");
    // Font 3, chosen before the refusal, is kept through it and saved.
    EXPECT_EQ(saved.FontIndex(), 3);
}
// Each refused case names its first character above U+00FF. In "last" that character is the 31st,
// the field's limit. The two null cases hold only characters up to U+00FF.
INSTANTIATE_TEST_SUITE_P(
    Table, DialogLogicOwnerText,
    ::testing::Values(
        // "€" kept only its low byte, 0xAC ("¬").
        OwnerTextCase{"euro", u"pay 5€", "U+20AC"},
        // U+4E2D kept 0x2D, a hyphen.
        OwnerTextCase{"cjk", u"中文@example.org", "U+4E2D"},
        // U+0100 kept 0x00, which ended the text there.
        OwnerTextCase{"lowByteZero", u"ĀBC", "U+0100"},
        // Outside the basic plane: two UTF-16 units, neither storable; named as one.
        OwnerTextCase{"surrogatePair", u"hi \U0001F600", "U+1F600"},
        // The last of 31 characters.
        OwnerTextCase{"last", std::u16string(30, u'a') + u"ŵ", "U+0175"},
        OwnerTextCase{"latin1", u"ÿ Ü é ¬ \u00A0~", nullptr},
        OwnerTextCase{"ascii", u"owner@example.org", nullptr}),
    [](const ::testing::TestParamInfo<OwnerTextCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(DialogLogic, FailedSaveNamesTheFileAndTheReason) {
    // The parent folder does not exist, so opening the file for writing fails.
    const auto file = m_dir.Path() / "no-such-folder" / "x.elg";
    m_logic->OnModifyConfig();
    m_view.fileAnswers.push_back(file);
    m_logic->OnModifyConfig();
    ASSERT_EQ(m_view.messages.size(), 1u);
    const std::string text = Utf8FromUtf16(m_view.messages[0]);
    // The message starts with this fixed line naming the file, and a reason follows the newline,
    // so the text must be longer than the line.
    EXPECT_EQ(text.rfind("An error occurred while writing " + file.string() + ".\n", 0), 0u)
        << text;
    EXPECT_GT(text.size(), ("An error occurred while writing " + file.string() + ".\n").size());
}

struct LoadCase {
    const char* name;
    std::vector<std::uint8_t> content;  // empty: no file
    const char16_t* message;
};
class DialogLogicLoad : public DialogLogic, public ::testing::WithParamInterface<LoadCase> {};
// Each refused load clears the e-mail field, the big-logo preview and the whole record to zeros,
// even though the earlier save had put a text there.
TEST_P(DialogLogicLoad, RefusesWithItsMessageAndLeavesTheFieldsEmpty) {
    const auto file = m_dir.Path() / GetParam().name;
    if (!GetParam().content.empty()) {
        WriteFile(file, GetParam().content);
    }
    // Something to lose: a logo and a text.
    m_logic->OnModifyConfig();
    m_view.Type(kEmail, u"before");
    m_logic->OnModifyConfig();
    m_view.fileAnswers.push_back(file);
    m_logic->OnLoadConfig();
    EXPECT_EQ(m_view.messages, std::vector<std::u16string>{GetParam().message});
    EXPECT_EQ(m_view.texts[kEmail], u"");
    EXPECT_TRUE(m_view.previews[IDC_PIC_BIG_LOGO].IsNull());
    const ExImageConfig zero{};
    EXPECT_EQ(std::memcmp(m_logic->Config().bytes, zero.bytes, CONFIG_SIZE), 0);
}
// CONFIG_SIZE zero bytes with CONFIG_MAGIC little-endian at the start; the font test below loads
// such a file without a message.
std::vector<std::uint8_t> Good() {
    std::vector<std::uint8_t> good(CONFIG_SIZE, 0);
    PutLe32(good.data(), CONFIG_MAGIC);
    return good;
}
std::vector<std::uint8_t> Resized(std::vector<std::uint8_t> v, std::size_t size) {
    v.resize(size);
    return v;
}
std::vector<std::uint8_t> WrongMagic() {
    auto v = Good();
    // Changing the first byte spoils the magic while the size stays right.
    v[0] = 0xAA;
    return v;
}
// An absent file, a size one short, a size one over and a wrong magic each get their own message.
INSTANTIATE_TEST_SUITE_P(
    Table, DialogLogicLoad,
    ::testing::Values(LoadCase{"missing", {}, u"Don't open file !!"},
                      LoadCase{"short", Resized(Good(), CONFIG_SIZE - 1), u"File size mismatch !!"},
                      LoadCase{"long", Resized(Good(), CONFIG_SIZE + 1), u"File size mismatch !!"},
                      LoadCase{"magic", WrongMagic(), u"File format mismatch !!"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(DialogLogic, UnlistedFontIndexLeavesTheComboWithoutSelection) {
    auto bytes = Good();
    // Font index 4 has no combo entry. The load still succeeds, the combo shows no selection (-1),
    // and the record keeps 4.
    bytes[CONFIG_OFF_FONT] = 4;
    const auto file = m_dir.Path() / "font4.elg";
    WriteFile(file, bytes);
    m_view.fileAnswers.push_back(file);
    m_logic->OnLoadConfig();
    EXPECT_TRUE(m_view.messages.empty());
    EXPECT_EQ(m_view.combo, -1);
    EXPECT_EQ(m_logic->Config().FontIndex(), 4);
}

TEST_F(DialogLogic, LogoFilesAreTakenWholeAndOthersRefused) {
    const auto big = m_dir.Path() / "big.bmp";
    const auto small = m_dir.Path() / "small.bmp";
    const auto text = m_dir.Path() / "notes.txt";
    WriteFile(big, LogoFile(BIG_LOGO_SIDE, 0xF800));
    WriteFile(small, LogoFile(SMALL_LOGO_SIDE, 0x07E0));
    WriteFile(text, {'h', 'i'});
    m_logic->OnModifyConfig();

    // A big-logo file of the right side is copied into the record byte for byte and shown in the
    // big preview.
    m_view.fileAnswers.push_back(big);
    m_logic->OnSelectBigLogo();
    ASSERT_EQ(m_view.fileRequests.size(), 1u);
    EXPECT_EQ(m_view.fileRequests[0].filter, u"BiglLogo (*.bmp)|*.bmp|All pictures|*.png;*.jpg||");
    EXPECT_EQ(m_view.fileRequests[0].defaultSuffix, u"bmp");
    EXPECT_EQ(m_logic->Config().BigLogo().size(), BIG_LOGO_SIZE);
    const auto bigBytes = ReadFile(big);
    EXPECT_TRUE(std::equal(bigBytes.begin(), bigBytes.end(), m_logic->Config().BigLogo().begin()));
    EXPECT_FALSE(m_view.previews[IDC_PIC_BIG_LOGO].IsNull());
    EXPECT_TRUE(m_view.previews[IDC_PIC_SMALL_LOGO].IsNull());  // nothing to show yet

    // The big logo's file is no small logo, and no picture either.
    m_view.fileAnswers.push_back(big);
    m_logic->OnSelectSmallLogo();
    m_view.fileAnswers.push_back(text);
    m_logic->OnSelectBigLogo();
    EXPECT_EQ(m_view.messages, (std::vector<std::u16string>{u"file format error for small logo",
                                                            u"file format error for big logo"}));
    EXPECT_TRUE(m_view.questions.empty());
    EXPECT_TRUE(std::equal(bigBytes.begin(), bigBytes.end(), m_logic->Config().BigLogo().begin()));

    m_view.fileAnswers.push_back(small);
    m_logic->OnSelectSmallLogo();
    const auto smallBytes = ReadFile(small);
    EXPECT_TRUE(
        std::equal(smallBytes.begin(), smallBytes.end(), m_logic->Config().SmallLogo().begin()));
    EXPECT_FALSE(m_view.previews[IDC_PIC_SMALL_LOGO].IsNull());
}

TEST_F(DialogLogic, APictureIsOfferedForConversion) {
    const auto photo = m_dir.Path() / "photo.png";
    const auto broken = m_dir.Path() / "broken.png";
    // The file bytes are never decoded; the view's pictureFiles map decides what each path reads
    // as.
    WriteFile(photo, {1});
    WriteFile(broken, {2});
    // A 2 × 2 picture: red, green / blue, white.
    picture::PictureRead read;
    read.isPicture = true;
    read.image = {2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}};
    m_view.pictureFiles[photo] = read;
    picture::PictureRead bad;
    bad.isPicture = true;
    bad.reason = "could not be decoded: truncated";
    bad.error = broken.string() + ": " + bad.reason;
    m_view.pictureFiles[broken] = bad;
    m_logic->OnModifyConfig();

    // No: refused with the logo's message, the area unchanged.
    m_view.fileAnswers.push_back(photo);
    m_logic->OnSelectSmallLogo();
    EXPECT_EQ(m_view.questions, std::vector<std::u16string>{u"Convert it to a 80×80 RGB565 logo?"});
    EXPECT_EQ(m_view.messages, std::vector<std::u16string>{u"file format error for small logo"});
    const ExImageConfig zero{};
    EXPECT_EQ(std::memcmp(m_logic->Config().bytes, zero.bytes, CONFIG_SIZE), 0);

    // Yes: the converted logo, exactly as the core converts it.
    m_view.fileAnswers.push_back(photo);
    m_view.questionAnswers.push_back(true);
    m_logic->OnSelectBigLogo();
    EXPECT_EQ(m_view.questions.back(), u"Convert it to a 120×120 RGB565 logo?");
    // The expected bytes come from the same ConvertPictureToLogo with default options, run on the
    // 2 × 2 RGBA pixels.
    const RgbaPicture rgba{std::span(read.image.pixels), 2, 2, 8};
    const auto expected = ConvertPictureToLogo(rgba, BIG_LOGO_SIDE, LogoConvertOptions{});
    ASSERT_EQ(expected.size(), BIG_LOGO_SIZE);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m_logic->Config().BigLogo().begin()));
    EXPECT_FALSE(m_view.previews[IDC_PIC_BIG_LOGO].IsNull());

    // A picture that does not decode: the message says why, no question.
    m_view.fileAnswers.push_back(broken);
    const std::size_t asked = m_view.questions.size();
    m_logic->OnSelectSmallLogo();
    EXPECT_EQ(m_view.questions.size(), asked);
    EXPECT_EQ(m_view.messages.back(),
              u"file format error for small logo\n" + Utf16FromUtf8(bad.error));
}

TEST_F(DialogLogic, UpdateHandsTheBlockToTheWorkerAndTheOwnerTextKeepsThirtyOneUnits) {
    m_logic->OnModifyConfig();
    m_view.Type(kEmail, u"x");
    m_logic->OnModifyConfig();
    // No device: the request waits in the worker's buffer, the block built from the record.
    m_logic->OnUpdateExImage();
    {
        // The worker's buffer is read under its lock. m_bWriteRequest at 1 and a length of
        // EXIMAGE_SIZE show the request is waiting.
        TransferWorker& w = m_logic->Worker();
        std::lock_guard<std::mutex> lock(w.BufferLock());
        EXPECT_EQ(w.m_bWriteRequest.load(), 1);
        ASSERT_EQ(w.m_buffer.length, static_cast<std::int32_t>(EXIMAGE_SIZE));
        const std::vector<std::uint8_t> expected = test::ExpectedBlockFromElg(
            {m_logic->Config().bytes, m_logic->Config().bytes + CONFIG_SIZE});
        ASSERT_EQ(expected.size(), EXIMAGE_SIZE);
        EXPECT_EQ(std::memcmp(w.m_buffer.data, expected.data(), EXIMAGE_SIZE), 0);
        // The single typed 'x' is the first byte of the owner text in the block.
        EXPECT_EQ(w.m_buffer.data[BLOCK_OFF_TEXT], static_cast<std::uint8_t>('x'));
    }
    // OK takes the field's text, at most 31 UTF-16 units.
    m_view.texts[kEmail] = std::u16string(40, u'é');
    m_logic->OnOK();
    EXPECT_EQ(m_logic->OwnerText(), std::u16string(31, u'é'));
}

TEST_F(DialogLogic, NothingIsHandledAfterTheWindowCloses) {
    SetReady(true, true);
    // Notices still in the window's queue when it closes: the end of a job and the device.
    m_view.PostNotify(NOTIFY_JOB_END, 1);
    m_view.PostNotify(NOTIFY_DEVICE, 1);
    m_logic->OnWindowClosing();
    m_view.calls.clear();
    // The window's loop goes on taking them from its queue: each is dropped.
    const bool handled = m_view.Pump(
        *m_logic, [&] { return !m_view.calls.empty() || !m_view.messages.empty(); }, 200);
    EXPECT_FALSE(handled) << "a notice queued before the window closed was handled";
    // Handed over directly, or posted by the controller's threads from now on: dropped too.
    m_logic->DeliverNotify(NOTIFY_DEVICE, 1);
    m_logic->DeliverNotify(NOTIFY_JOB_END, 1);
    DeviceNotifyForwarder(NOTIFY_JOB_END, 1, &m_logic->Port());
    EXPECT_FALSE(m_view.Pump(
        *m_logic, [&] { return !m_view.calls.empty() || !m_view.messages.empty(); }, 200));
    EXPECT_TRUE(m_view.calls.empty());
    EXPECT_TRUE(m_view.messages.empty());
}

TEST(NotifyPortTest, PostsInOrderFromAnyThreadAndDropsWhenClosed) {
    // Records each posted pair under a mutex, since posts arrive from another thread.
    struct Target : INotifyTarget {
        std::mutex mutex;
        std::vector<std::pair<int, int>> got;
        void PostNotify(std::int32_t code, std::int32_t value) override {
            std::lock_guard lock(mutex);
            got.emplace_back(code, value);
        }
    } target;
    NotifyPort port(target);
    // Posts before Open and through a null port are dropped, so only the 101 posts from the thread
    // arrive.
    DeviceNotifyForwarder(1, 1, &port);  // not open yet
    DeviceNotifyForwarder(1, 1, nullptr);
    port.Open();
    // One thread posts 0 to 100 in turn, and all of them must arrive in that order.
    std::thread poster([&] {
        for (int i = 0; i <= 100; ++i) {
            DeviceNotifyForwarder(403, i, &port);
        }
    });
    poster.join();
    port.Close();
    // A post after Close is dropped.
    DeviceNotifyForwarder(402, 1, &port);
    ASSERT_EQ(target.got.size(), 101u);
    for (int i = 0; i <= 100; ++i) {
        EXPECT_EQ(target.got[i], std::make_pair(403, i));
    }
}

}  // namespace
}  // namespace kestro::dialogtest
