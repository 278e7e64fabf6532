#pragma once
// The fixed build, machine and run the support report tests describe.

#include "app/diagnostics/report.h"

namespace rorer_edazuri::diagnostics::report {

inline ReportContext fixed_context() {
  ReportContext context;
  context.created_at_ms = 1'765'000'000'000;
  context.app_version = "2026.10.11-brix.2";
  context.os = "linux";
  context.arch = "x86_64";
  context.cpu_logical_count = 8;
  return context;
}

inline SnapshotData fresh_snapshot() {
  SnapshotData snapshot;
  snapshot.app_session_id = "app-1764999999000-1";
  snapshot.app_started_at_ms = 1'764'999'999'000;
  return snapshot;
}

}  // namespace rorer_edazuri::diagnostics::report
