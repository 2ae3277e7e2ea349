#pragma once

// The base of every test class: what all tests share runs from its slots.
//
// Qt Test finds initTestCase(), init(), cleanup() and cleanupTestCase() through the meta-object,
// so a test class that has its own must call the one of this class in it: initTestCase() and
// init() first, cleanup() and cleanupTestCase() last.

#include <QObject>

class TestCase : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

protected slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
};
