#include "testcase.h"

void TestCase::initTestCase()
{
}

void TestCase::init()
{
}

void TestCase::cleanup()
{
}

void TestCase::cleanupTestCase()
{
}
