#include "gpio.h"

GPIOManager GPIOManager::INSTANCE;

void GPIOManager::Initialize(std::map<int, std::function<bool(int)>>& /*callbacks*/) {}

void GPIOManager::CheckGPIOInputs() {}

void GPIOManager::Cleanup() {}
