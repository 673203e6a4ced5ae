#include "OutputMonitor.h"

OutputMonitor OutputMonitor::INSTANCE;

void OutputMonitor::Initialize(std::map<int, std::function<bool(int)>>& /*callbacks*/) {}

void OutputMonitor::Cleanup() {}
