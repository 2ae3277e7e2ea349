#pragma once

// The application object of a test process, whose server start can be made to fail.

#include "app/nuvexopcapplication.h"

class TestApplication : public NuvexOpcApplication
{
public:
    using NuvexOpcApplication::NuvexOpcApplication;
    bool failStart = false;

protected:
    bool startOpcServer() override { return failStart ? false : NuvexOpcApplication::startOpcServer(); }
};

inline TestApplication *app()
{
    return static_cast<TestApplication *>(Application::instance());
}
