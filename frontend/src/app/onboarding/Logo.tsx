// The product word mark of the onboarding screens.
export function Logo({ width = 200 }: { width?: number }) {
  return (
    <div className="text-center text-5xl font-bold text-logo-primary italic" style={{ width }}>
      Parlen
    </div>
  );
}
