// The base of every fixture whose tests touch the shell's process state: each test
// starts from a new process's state and leaves one behind, whatever it changed
// (settings, hooks, the bridge's backend, the loaders' caches). The reset before runs
// ahead of the fixture's own members, the one after once they (its engine included)
// are gone.
#pragma once
#include <gtest/gtest.h>

#include "launch/ShellContext.h"

class ShellTest : public ::testing::Test {
protected:
    ShellTest() { Game::ShellContext::Process().ResetForTests(); }
    ~ShellTest() override { Game::ShellContext::Process().ResetForTests(); }
};
