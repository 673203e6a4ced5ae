#include "PluginManager.h"

PluginManager PluginManager::INSTANCE;

void PluginManager::init() {}

void PluginManager::loadUserPlugins() {}

void PluginManager::addControlCallbacks(std::map<int, std::function<bool(int)>>& /*callbacks*/) {}

void PluginManager::Cleanup() {}
