import { useEffect, useState } from "react";
import { shell } from "./native";

// The application's version as the shell reports it: "" until it answers, `fallback` when it
// cannot tell (the failure is logged).
export function useAppVersion(fallback: string): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    shell
      .appVersion()
      .then(setVersion)
      .catch((error) => {
        console.error("Failed to get app version:", error);
        setVersion(fallback);
      });
  }, [fallback]);
  return version;
}
