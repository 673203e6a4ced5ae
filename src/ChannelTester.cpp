#include "ChannelTester.h"

ChannelTester ChannelTester::INSTANCE;

void ChannelTester::RegisterCommands() {}

int ChannelTester::Testing() const {
    return 0;
}
