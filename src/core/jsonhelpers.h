#pragma once

// What the operator's JSON files ("devices.bin", "sps.bin") hold beyond what the parsed document
// shows, and their values as texts for the notices that tell what was not taken.

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVector>

namespace JsonHelpers {

// The value as the file holds it, in compact JSON ("7", "\"text\"", "[1,2]"), cut to about
// maxLength characters with "..." so that a long array does not fill a notice.
QString compactText(const QJsonValue &value, int maxLength = 60);

// One step from a document's top down to an object: a member's key, or an array index.
struct Step
{
    QString key;
    int index = -1; // an array index when not negative
};

// A key that an object names more than once. The parser keeps the last value; value is one that
// is lost (an earlier one).
struct DuplicateKey
{
    QVector<Step> at; // the object, from the document's top
    QString key;
    QJsonValue value;
};

// Every earlier value of a key that an object of a JSON text names again, in the order of the
// text. The text is one the framework's parser has accepted; scanning stops quietly at anything
// it does not expect.
QList<DuplicateKey> duplicateKeys(const QByteArray &json);

} // namespace JsonHelpers
