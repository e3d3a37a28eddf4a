export { Alert } from "./Alert";
export { Dropdown, type DropdownOption } from "./Dropdown";
export { InfoTooltip } from "./InfoTooltip";
export { Button, TextArea, TextInput } from "./Inputs";
export { PathDisplay } from "./PathDisplay";
export { ResetButton } from "./ResetButton";
export { SettingRow, SettingsGroup, SettingsSection } from "./SettingRow";
export { Slider } from "./Slider";
export { ToggleSwitch } from "./ToggleSwitch";
