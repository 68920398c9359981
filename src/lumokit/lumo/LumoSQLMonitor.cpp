/*
 * Binds every TLumoSQLMonitor to one process-wide monitor class, captioned "LumoKit", that is
 * created on first use.
 */
#include <lumokit/lumo/LumoSQLMonitor.h>

namespace lumo {

TDASQLMonitorClass& TLumoSQLMonitor::Class() {
  static TDASQLMonitorClass instance("LumoKit");
  return instance;
}

TLumoSQLMonitor::TLumoSQLMonitor() : TCustomDASQLMonitor(Class()) { AfterConstruction(); }

TLumoSQLMonitor::~TLumoSQLMonitor() { BeforeDestruction(); }

}  // namespace lumo
