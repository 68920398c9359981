// TLumoSQLMonitor: the SQL monitor of the front components. Every
// TLumoConnection and TLumoTransaction reports to its monitor class
// (TLumoSQLMonitor::Class(), caption "LumoKit"); the first
// TLumoSQLMonitor created is that class's monitor and receives everything,
// later ones nothing while it exists. Published: Active (default True),
// Options, VeltraOptions, TraceFlags, OnSQL.
#pragma once

#include <string>

#include <lumokit/monitor/DASQLMonitor.h>

namespace lumo {

class TLumoSQLMonitor final : public TCustomDASQLMonitor {
 public:
  TLumoSQLMonitor();
  ~TLumoSQLMonitor() override;
  std::string ClassName() const override { return "TLumoSQLMonitor"; }

  // The front's monitor class (process-wide).
  static TDASQLMonitorClass& Class();
};

}  // namespace lumo
