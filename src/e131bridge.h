#pragma once

#include <functional>
#include <map>

// Network and serial input that is bridged to the outputs.
void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks);
void Bridge_Shutdown();
