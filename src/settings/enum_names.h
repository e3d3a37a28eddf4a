/*
 * Ties each settings enumeration to its texts through a specialisation of one template, and builds
 * the conversions both ways on top of it. Writing indexes the table with the enumerator's number;
 * reading searches a list made of the table's names followed by any aliases. The concept at the
 * end of the tables lets generic code elsewhere recognise an enumeration by the mere presence of a
 * table. Row order must therefore follow the enumerators' numbers, and changing a stored text
 * makes records holding the old one unreadable unless an alias keeps it.
 */
#pragma once
// Name tables of the settings enumerations: the text each value is stored and sent
// under, and its enumerator name in the debug text. Indexed by the enumerator's value.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/settings/settings_types.h"

namespace parlen {

// The two texts are independent and neither is computed from the other: "directml" stands beside
// "DirectMl".
struct EnumName {
  std::string_view stored;
  std::string_view debug;
};

// An extra name accepted on reading. It is not used for writing, so a value read through an alias
// is stored again under its name in `values`.
template <class E>
struct EnumAlias {
  std::string_view name;
  E value;
};

// Declared without a body, so a type that has no specialisation has no `values`, which is what
// SettingsEnum tests. In a specialisation, a size larger than the number of rows would still
// compile and leave empty names at the end.
template <class E>
struct EnumNames;

template <>
struct EnumNames<ShortcutActivation> {
  static constexpr std::array<EnumName, 3> values{
      {{"toggle", "Toggle"}, {"push_to_talk", "PushToTalk"}, {"hold_or_toggle", "HoldOrToggle"}}};
};
template <>
struct EnumNames<SoundTheme> {
  static constexpr std::array<EnumName, 3> values{
      {{"marimba", "Marimba"}, {"pop", "Pop"}, {"custom", "Custom"}}};
};
// The names accepted here are "top", "bottom" and "none". The last reads as Bottom and is written
// back as "bottom".
template <>
struct EnumNames<OverlayPosition> {
  static constexpr std::array<EnumName, 2> values{{{"top", "Top"}, {"bottom", "Bottom"}}};
  // Older records hid the overlay through the position; the overlay style took that over.
  static constexpr std::array<EnumAlias<OverlayPosition>, 1> aliases{{{"none", OverlayPosition::Bottom}}};
};
// Row order also carries the numeric form of the level: decode.cpp subtracts 1 from the stored
// number and casts, so 3 means Info. parse_log_level likewise returns the row's index as the
// level.
template <>
struct EnumNames<LogLevel> {
  static constexpr std::array<EnumName, 5> values{
      {{"trace", "Trace"}, {"debug", "Debug"}, {"info", "Info"}, {"warn", "Warn"}, {"error", "Error"}}};
};
// The rows are not sorted by duration: "sec15" comes last, after "hour1". Moving it to where it
// seems to belong would shift the numbers of the rows behind it.
template <>
struct EnumNames<ModelUnloadTimeout> {
  static constexpr std::array<EnumName, 8> values{{{"never", "Never"},
                                                   {"immediately", "Immediately"},
                                                   {"min2", "Min2"},
                                                   {"min5", "Min5"},
                                                   {"min10", "Min10"},
                                                   {"min15", "Min15"},
                                                   {"hour1", "Hour1"},
                                                   {"sec15", "Sec15"}}};
};
template <>
struct EnumNames<RecordingRetentionPeriod> {
  static constexpr std::array<EnumName, 5> values{{{"never", "Never"},
                                                   {"preserve_limit", "PreserveLimit"},
                                                   {"days3", "Days3"},
                                                   {"weeks2", "Weeks2"},
                                                   {"months3", "Months3"}}};
};
template <>
struct EnumNames<PasteMethod> {
  static constexpr std::array<EnumName, 7> values{{{"ctrl_v", "CtrlV"},
                                                   {"direct", "Direct"},
                                                   {"none", "None"},
                                                   {"shift_insert", "ShiftInsert"},
                                                   {"ctrl_shift_v", "CtrlShiftV"},
                                                   {"external_script", "ExternalScript"},
                                                   {"auto", "Auto"}}};
};
template <>
struct EnumNames<ClipboardHandling> {
  static constexpr std::array<EnumName, 2> values{
      {{"dont_modify", "DontModify"}, {"copy_to_clipboard", "CopyToClipboard"}}};
};
template <>
struct EnumNames<AutoSubmitKey> {
  static constexpr std::array<EnumName, 3> values{
      {{"enter", "Enter"}, {"ctrl_enter", "CtrlEnter"}, {"cmd_enter", "CmdEnter"}}};
};
template <>
struct EnumNames<Theme> {
  static constexpr std::array<EnumName, 3> values{
      {{"system", "System"}, {"light", "Light"}, {"dark", "Dark"}}};
};
template <>
struct EnumNames<KeyboardImplementation> {
  static constexpr std::array<EnumName, 2> values{
      {{"shell_service", "ShellService"}, {"quiro_keys", "QuiroKeys"}}};
};
template <>
struct EnumNames<TypingTool> {
  static constexpr std::array<EnumName, 6> values{{{"auto", "Auto"},
                                                   {"wtype", "Wtype"},
                                                   {"kwtype", "Kwtype"},
                                                   {"dotool", "Dotool"},
                                                   {"ydotool", "Ydotool"},
                                                   {"xdotool", "Xdotool"}}};
};
template <>
struct EnumNames<TranscribeAcceleratorSetting> {
  static constexpr std::array<EnumName, 3> values{{{"auto", "Auto"}, {"cpu", "Cpu"}, {"gpu", "Gpu"}}};
};
template <>
struct EnumNames<OrtAcceleratorSetting> {
  static constexpr std::array<EnumName, 5> values{
      {{"auto", "Auto"}, {"cpu", "Cpu"}, {"cuda", "Cuda"}, {"directml", "DirectMl"}, {"rocm", "Rocm"}}};
};
template <>
struct EnumNames<VadBackend> {
  static constexpr std::array<EnumName, 2> values{{{"silero", "Silero"}, {"builtin", "Builtin"}}};
};
template <>
struct EnumNames<OverlayStyle> {
  static constexpr std::array<EnumName, 3> values{
      {{"none", "None"}, {"minimal", "Minimal"}, {"live", "Live"}}};
};

// An undefined EnumNames<E> makes this false instead of an error, so it can choose a branch in `if
// constexpr`. It also holds for LogLevel, whose wider reading rules need a branch of their own
// ahead of the general one.
template <class E>
concept SettingsEnum = requires { EnumNames<E>::values; };

// The index is not checked, so `value` must be an enumerator that has a row. The view points into
// static data and stays valid for the whole run.
template <SettingsEnum E>
constexpr std::string_view stored_name(E value) {
  return EnumNames<E>::values[static_cast<size_t>(value)].stored;
}

template <SettingsEnum E>
constexpr std::string_view debug_name(E value) {
  return EnumNames<E>::values[static_cast<size_t>(value)].debug;
}

// Every name a reader accepts, in table order (stored names first, then older aliases).
template <SettingsEnum E>
std::vector<EnumAlias<E>> accepted_names() {
  std::vector<EnumAlias<E>> names;
  // The first entries have the same index as their enumerator; aliases follow and carry their
  // value explicitly. Callers should take `value` from the entry rather than cast its position:
  // for OverlayPosition the alias sits at index 2, yet means Bottom, which is 1.
  for (size_t i = 0; i < EnumNames<E>::values.size(); ++i)
    names.push_back({EnumNames<E>::values[i].stored, static_cast<E>(i)});
  // Most tables declare no aliases, and this test lets them leave the member out altogether.
  if constexpr (requires { EnumNames<E>::aliases; }) {
    for (const auto& alias : EnumNames<E>::aliases) names.push_back(alias);
  }
  return names;
}

// "unknown variant `x`, expected one of `a`, `b`, `c`" with the list written as the
// number of names requires.
std::string unknown_variant_error(std::string_view found, const std::vector<std::string_view>& names);

// Looks a name up exactly (case-sensitive) in the type's table.
template <SettingsEnum E>
Result<E> parse_enum_name(std::string_view name) {
  const auto names = accepted_names<E>();
  // The first match wins, so an alias spelled like a stored name would have no effect.
  for (const auto& entry : names)
    if (entry.name == name) return entry.value;
  std::vector<std::string_view> listed;
  // Aliases are listed too, so the error for an unknown overlay position offers "none" beside
  // "top" and "bottom".
  for (const auto& entry : names) listed.push_back(entry.name);
  return make_error(unknown_variant_error(name, listed));
}

// The name lookups other subsystems call by name. Log levels match in any letter case.
Result<LogLevel> parse_log_level(std::string_view text);
// Matching is exact here: "Never" is refused where "never" is accepted.
Result<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view text);
Result<OrtAcceleratorSetting> parse_onnx_accelerator_setting(std::string_view text);

}  // namespace parlen
