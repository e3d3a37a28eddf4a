// Stand-ins for the two onboarding screens until they are drawn: on this platform both
// permissions are granted already, so each step completes as soon as it is shown.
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

export const PermissionsOnboarding = completesAtOnce;
export const ModelOnboarding = completesAtOnce;
