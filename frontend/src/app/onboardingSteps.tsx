// The onboarding screens shown before the main layout.
export { ModelOnboarding } from "./onboarding/ModelOnboarding";
export { PermissionsOnboarding } from "./onboarding/PermissionsOnboarding";
