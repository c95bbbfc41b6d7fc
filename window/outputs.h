#pragma once

#include <QString>

// The bar's rules, kept in one place for every front end: the minimum is 0,
// the position is held within 0..maximum, and an advance stops at the maximum.
class ProgressState
{
public:
    void setMaximum(qint32 maximum);
    void setPosition(qint32 position);
    void advance(qint32 n);

    qint32 maximum() const { return m_maximum; }
    qint32 position() const { return m_position; }

private:
    qint32 m_maximum = 100;
    qint32 m_position = 0;
};

class ProgressSink
{
public:
    virtual ~ProgressSink() = default;
    virtual void SetMaximum(qint32 maximum) = 0;
    virtual void SetPosition(qint32 position) = 0;
    virtual void Advance(qint32 n) = 0;
};

// The only way the image loader and the update core report anything: the
// window, the command line and the tests each provide one.
class Outputs : public ProgressSink
{
public:
    virtual void LogLine(const QString &text) = 0;
};
