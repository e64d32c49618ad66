import { Component, type ErrorInfo, type ReactNode } from "react";
import { AlertTriangle } from "lucide-react";
import { Button } from "./ui/Button";
import { Card } from "./ui/Card";
import "./ErrorBoundary.css";

interface ErrorBoundaryProps {
  children?: ReactNode;
}

// `failed` is kept apart from `error` because anything can be thrown, undefined included.
interface ErrorBoundaryState {
  failed: boolean;
  error: unknown;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  state: ErrorBoundaryState = { failed: false, error: null };

  static getDerivedStateFromError(error: unknown): ErrorBoundaryState {
    return { failed: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Error caught by boundary:", error, info);
  }

  private readonly retry = () => this.setState({ failed: false, error: null });

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="error-boundary">
        <Card className="error-boundary__card" role="alert">
          <AlertTriangle className="error-boundary__icon" size={40} aria-hidden="true" />
          <h1 className="error-boundary__title">Application Error</h1>
          <p className="error-boundary__text">
            Something went wrong and the application crashed. This is usually temporary.
          </p>
          <details className="error-boundary__details">
            <summary>Error Details</summary>
            <pre>{messageOf(this.state.error)}</pre>
          </details>
          <div className="error-boundary__actions">
            <Button variant="outline" onClick={this.retry}>
              Try Again
            </Button>
            <Button onClick={() => window.location.reload()}>Reload App</Button>
          </div>
        </Card>
      </div>
    );
  }
}
