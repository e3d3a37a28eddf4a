import { Component, type ErrorInfo, type ReactNode } from "react";

// Keeps a failure to draw one part of the page from taking the whole page with it.
export class ErrorBoundary extends Component<{ context: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error(`Error rendering ${this.props.context}:`, error, info.componentStack);
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}
