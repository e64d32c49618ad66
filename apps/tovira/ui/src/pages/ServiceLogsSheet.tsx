import { LogViewer } from "../components/LogViewer";
import { ResizableBottomSheet } from "../components/ResizableBottomSheet";
import type { ServiceLogs } from "./useServiceLogs";

export function ServiceLogsSheet({ logs }: { logs: ServiceLogs }) {
  const name = logs.serviceName ?? "";
  return (
    <ResizableBottomSheet
      open={logs.open && logs.serviceName !== null}
      onOpenChange={logs.setOpen}
      title={`Logs - ${name}`}
      defaultHeight={65}
      minHeight={15}
      maxHeight={90}
    >
      <LogViewer
        serviceName={name}
        logs={logs.entries}
        loading={logs.loading}
        onRefresh={() => void logs.refresh()}
        lineCount={logs.lineCount}
        onLineCountChange={logs.setLineCount}
        live={logs.live}
        onLiveChange={logs.setLive}
      />
    </ResizableBottomSheet>
  );
}
