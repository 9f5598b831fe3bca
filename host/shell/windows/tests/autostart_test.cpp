// The registrar's entry and its state as the system would read it, in a test key of the user's
// registry (the same layout as the real CurrentVersion key).
#include "autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace zelkin::shell::windows {
namespace {

// SetUp and TearDown delete this key's whole parent tree, so each test starts with no Run value
// and no approval entry.
const std::wstring test_base = L"SOFTWARE\\ZelkInTests\\CurrentVersion";
const std::wstring name = L"Zelk In for laptop";

// Accepts only a REG_SZ value: with RRF_RT_REG_SZ, RegGetValueW fails for any other type, and a
// missing key or value also gives nullopt. The size is in bytes, so the buffer holds 1024 wide
// characters including the terminator.
std::optional<std::wstring> run_value() {
  wchar_t text[1024];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_CURRENT_USER, (test_base + L"\\Run").c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, text,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(text);
}

// RegGetValueW sets size to the value's real length, so the returned vector holds exactly the
// stored bytes. A value longer than 64 bytes fails the read and gives nullopt.
std::optional<std::vector<BYTE>> approval() {
  BYTE bytes[64];
  DWORD size = sizeof bytes;
  if (RegGetValueW(HKEY_CURRENT_USER, (test_base + L"\\Explorer\\StartupApproved\\Run").c_str(), name.c_str(),
                   RRF_RT_REG_BINARY, nullptr, bytes, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::vector<BYTE>(bytes, bytes + size);
}

// Writes the approval entry directly, creating the key if needed. ASSERT_EQ in a void helper ends
// only this helper, not the calling test.
void set_approval(std::vector<BYTE> bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (test_base + L"\\Explorer\\StartupApproved\\Run").c_str(), 0, nullptr,
                            0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
}

class Autostart : public testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\ZelkInTests"); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\ZelkInTests"); }
  // hidden_start_command quotes the executable path and appends --hidden, as
  // TurnOnWritesTheCommandAndApprovesIt checks against the Run value.
  RegistryAutostart registrar{name, hidden_start_command(L"C:\\Program Files\\Zelk In\\zelkin-laptop.exe"), test_base};
};

// A fresh tree has no Run value, which reads as off.
TEST_F(Autostart, NeverRegisteredIsOff) { EXPECT_EQ(registrar.read_state(), false); }

TEST_F(Autostart, TurnOnWritesTheCommandAndApprovesIt) {
  ASSERT_TRUE(registrar.turn_on());
  EXPECT_EQ(run_value(), L"\"C:\\Program Files\\Zelk In\\zelkin-laptop.exe\" --hidden");
  const auto approved = approval();
  ASSERT_TRUE(approved);
  // turn_on writes a 12-byte approval entry, the same length as the entries the next test writes.
  ASSERT_EQ(approved->size(), 12u);
  EXPECT_EQ((*approved)[0], 0x02);
  EXPECT_EQ(registrar.read_state(), true);
  // Again when already on.
  EXPECT_TRUE(registrar.turn_on());
  EXPECT_EQ(registrar.read_state(), true);
}

TEST_F(Autostart, StateFollowsTheSystemsApprovalList) {
  ASSERT_TRUE(registrar.turn_on());
  const struct {
    std::vector<BYTE> entry;
    bool on;
  } cases[] = {
      {{0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01}, false},  // switched off by the user
      {{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  // Only the approval entry changes between cases; the Run value stays as turn_on wrote it, so
  // each case's state depends on that entry alone. The first byte is streamed to name a failing
  // case.
  for (const auto& c : cases) {
    set_approval(c.entry);
    EXPECT_EQ(registrar.read_state(), c.on) << int(c.entry[0]);
  }
  // Switched off by the user, then on again from the program.
  set_approval({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // turn_on has to rewrite an approval entry that reads off, not only write the Run value, or this
  // would still read false.
  ASSERT_TRUE(registrar.turn_on());
  EXPECT_EQ(registrar.read_state(), true);
}

TEST_F(Autostart, RunValueWithoutApprovalEntryIsOn) {
  ASSERT_TRUE(registrar.turn_on());
  // Only the approval value is deleted; the Run value alone is read as on.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, (test_base + L"\\Explorer\\StartupApproved\\Run").c_str(), name.c_str());
  EXPECT_EQ(registrar.read_state(), true);
}

// The byte count includes the terminating null, as the registry expects for string types.
void set_run_value(const std::wstring& command, DWORD type = REG_SZ) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (test_base + L"\\Run").c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(command.c_str()),
                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// What the system would start decides: a value naming another executable reads off.
TEST_F(Autostart, RunValueNamingAnotherExecutableIsOff) {
  // The REG_EXPAND_SZ case names this variable, so read_state must expand it before comparing the
  // path.
  SetEnvironmentVariableW(L"ZELKIN_TEST_PROGRAMS", L"C:\\Program Files");
  const struct {
    std::wstring command;
    DWORD type;
    bool on;
  } cases[] = {
      {L"\"C:\\Program Files\\Zelk In\\zelkin-laptop.exe\" --hidden", REG_SZ, true},
      {L"\"c:/program files/zelk in/ZELKIN-LAPTOP.EXE\" --hidden", REG_SZ, true},
      {L"\"%ZELKIN_TEST_PROGRAMS%\\Zelk In\\zelkin-laptop.exe\" --hidden", REG_EXPAND_SZ, true},
      {L"\"C:\\Old Place\\zelkin-laptop.exe\" --hidden", REG_SZ, false},
      {L"\"C:\\Program Files\\Zelk In\\zelkin-laptop.exe.old\" --hidden", REG_SZ, false},
      {L"C:\\Program", REG_SZ, false},
      {L"", REG_SZ, false},
  };
  // Each round first restores a valid entry and its approval, so only the Run value differs. The
  // cases show that the path is compared without regard to letter case or slash direction. A name
  // with a suffix after .exe, a path cut short, or an empty command reads off.
  for (const auto& c : cases) {
    ASSERT_TRUE(registrar.turn_on());
    set_run_value(c.command, c.type);
    EXPECT_EQ(registrar.read_state(), c.on) << testing::PrintToString(c.command);
  }
  // Turning on again points it at this executable.
  ASSERT_TRUE(registrar.turn_on());
  EXPECT_EQ(registrar.read_state(), true);
}

TEST_F(Autostart, TurnOffRemovesTheEntry) {
  ASSERT_TRUE(registrar.turn_on());
  ASSERT_TRUE(registrar.turn_off());
  // turn_off removes both the Run value and its approval entry.
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(approval(), std::nullopt);
  EXPECT_EQ(registrar.read_state(), false);
  EXPECT_TRUE(registrar.turn_off());  // nothing left to remove
}

TEST_F(Autostart, FirstRunDefaultWritesTheMarkerThenTurnsOn) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::filesystem::path folder = std::filesystem::path(temp) / L"zelkin-first-run-test" / L"com.vantorel.zelkin.laptop";
  // Removed first, so apply_first_run_default finds no marker and takes the first-run path.
  std::filesystem::remove_all(folder.parent_path());
  apply_first_run_default(folder, registrar);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / L"autostart-chosen"));
  // The marker is an empty file; only its presence records that a choice was made.
  EXPECT_EQ(std::filesystem::file_size(folder / L"autostart-chosen"), 0u);
  // With no choice given, the call answers true, the state the first-run default left.
  EXPECT_EQ(autostart_command(registrar, std::nullopt), true);
  // Turned off by the user: a later start leaves it off.
  EXPECT_EQ(autostart_command(registrar, false), false);
  // The marker now exists, so this second call must not turn autostart back on after the user
  // turned it off.
  apply_first_run_default(folder, registrar);
  EXPECT_EQ(registrar.read_state(), false);
  std::filesystem::remove_all(folder.parent_path());
}

TEST(RoamingFolder, IsInTheUsersApplicationData) {
  const auto folder = roaming_program_folder(L"com.vantorel.zelkin.laptop");
  ASSERT_TRUE(folder);
  // Only the tail of the path is checked, because the profile folder before it differs from
  // machine to machine.
  EXPECT_NE(folder->find(L"\\AppData\\Roaming\\com.vantorel.zelkin.laptop"), std::wstring::npos);
}

}  // namespace
}  // namespace zelkin::shell::windows
