// The onboarding screens. The model step is a stand-in that completes as soon as it is shown.
import { useEffect } from "react";

export interface OnboardingStepProps {
  onComplete: () => void;
  preview?: boolean;
}

function completesAtOnce({ onComplete, preview }: OnboardingStepProps) {
  useEffect(() => {
    if (!preview) onComplete();
  }, [onComplete, preview]);
  return null;
}

export { PermissionsOnboarding } from "./onboarding/PermissionsOnboarding";
export const ModelOnboarding = completesAtOnce;
