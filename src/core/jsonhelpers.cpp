/*
 * Turns JSON values into short compact texts for notices and finds keys that an object names more
 * than once. duplicateKeys makes a Scanner, which walks the text once with a stack of frames for
 * the open objects and arrays. When an object closes, its keys are compared. Each lost value is
 * reported with its key and the path of keys and indexes from the top down to that object, read
 * off the frames still open.
 */
#include "core/jsonhelpers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

namespace JsonHelpers {

QString compactText(const QJsonValue &value, int maxLength)
{
    // The value as the only entry of an array, written compactly, without the brackets.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Dropping the first and last bytes removes the brackets: "[7]" becomes "7".
    QString text = QString::fromUtf8(json.mid(1, json.size() - 2));
    if (value.isUndefined())
        text.clear();
    // A maxLength of zero or less means no cut. With 60, a 100-character text becomes 60
    // characters plus "...", which is 63.
    if (maxLength > 0 && text.size() > maxLength)
        text = text.left(maxLength) + QLatin1String("...");
    return text;
}

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A value given as its text, parsed alone.
QJsonValue parsed(const QByteArray &text)
{
    // Brackets let a string or scalar be parsed on its own. Text that does not parse gives an
    // empty array, whose at(0) is an undefined value.
    return QJsonDocument::fromJson('[' + text + ']').array().at(0);
}

// One pass over the text with a stack of the open objects and arrays. The keys of an object are
// compared when it closes; the members are kept as offsets, so the usual object (a dozen keys, no
// duplicates) costs no allocation once the stack has grown.
class Scanner
{
public:
    explicit Scanner(const QByteArray &json)
        : m_json(json)
        , m_data(json.constData())
        , m_size(json.size())
    {
    }

    QList<DuplicateKey> run()
    {
        // Value expects any value. KeyOrEnd follows "{" and also takes "}". Key follows a comma in
        // an object and takes no "}". ValueOrEnd follows "[" and also takes "]". AfterValue
        // expects a comma or the matching close. Any other character ends the scan with what has
        // been found so far.
        enum State { Value, KeyOrEnd, Key, ValueOrEnd, AfterValue };
        State state = Value;
        for (;;) {
            skipSpace();
            if (m_pos >= m_size)
                return m_found;
            const char c = m_data[m_pos];
            switch (state) {
            case KeyOrEnd:
            case Key: {
                if (c == '}' && state == KeyOrEnd) {
                    ++m_pos;
                    close();
                    state = AfterValue;
                    break;
                }
                if (c != '"')
                    return m_found;
                const int keyStart = m_pos + 1;
                if (!skipString())
                    return m_found;
                // m_pos is past the closing quote, so the length excludes both quotes. For "ab"
                // opening at 10, keyStart is 11, m_pos ends at 14 and keyLength is 2.
                const int keyLength = m_pos - 1 - keyStart;
                skipSpace();
                if (m_pos >= m_size || m_data[m_pos] != ':')
                    return m_found;
                ++m_pos;
                skipSpace();
                const bool escaped = std::memchr(m_data + keyStart, '\\', size_t(keyLength)) != nullptr;
                // The value's span starts empty at its first byte; valueEnded sets its end once
                // the scalar or nested container is over.
                top().members.push_back({keyStart, keyLength, escaped, m_pos, m_pos});
                state = Value;
                break;
            }
            case ValueOrEnd:
                if (c == ']') {
                    ++m_pos;
                    close();
                    state = AfterValue;
                    break;
                }
                // Nothing is consumed here: the loop reads the same character again in the Value
                // state.
                state = Value;
                break;
            case Value:
                if (c == '{' || c == '[') {
                    ++m_pos;
                    push(c == '{');
                    state = c == '{' ? KeyOrEnd : ValueOrEnd;
                    break;
                }
                if (c == '"') {
                    if (!skipString())
                        return m_found;
                } else {
                    // A number or a literal: up to what may follow a value.
                    while (m_pos < m_size && !isSpace(m_data[m_pos]) && !std::strchr(",]}", m_data[m_pos]))
                        ++m_pos;
                }
                valueEnded();
                state = AfterValue;
                break;
            case AfterValue:
                // Once the top-level value has ended, anything after it is ignored.
                if (m_depth == 0)
                    return m_found;
                if (c == ',') {
                    ++m_pos;
                    if (top().object) {
                        state = Key;
                    } else {
                        // index counts the elements of the open array, so a Step built later names
                        // the element being scanned.
                        ++top().index;
                        state = Value;
                    }
                } else if ((c == '}' && top().object) || (c == ']' && !top().object)) {
                    ++m_pos;
                    close();
                } else {
                    return m_found;
                }
                break;
            }
        }
    }

private:
    struct Member
    {
        int keyStart;
        int keyLength;
        bool escaped;
        int valueStart;
        int valueEnd;
    };

    struct Frame
    {
        bool object = false;
        int index = 0;
        std::vector<Member> members;
    };

    // Called only while m_depth is above zero, that is, inside an open container.
    Frame &top() { return m_stack[size_t(m_depth - 1)]; }

    void push(bool object)
    {
        // Frames are reused by depth, and clearing members keeps their capacity, so a deep or wide
        // text allocates only the first time it reaches a size.
        if (size_t(m_depth) == m_stack.size())
            m_stack.emplace_back();
        Frame &frame = m_stack[size_t(m_depth++)];
        frame.object = object;
        frame.index = 0;
        frame.members.clear();
    }

    // A value (a scalar, or a container just closed) ends at the current position.
    void valueEnded()
    {
        // Called after a scalar and, through close, after a container, so a nested object or array
        // becomes the value span of the parent's last member.
        if (m_depth > 0 && top().object && !top().members.empty())
            top().members.back().valueEnd = m_pos;
    }

    void close()
    {
        if (top().object)
            compareKeys();
        --m_depth;
        valueEnded();
    }

    void skipSpace()
    {
        while (m_pos < m_size && isSpace(m_data[m_pos]))
            ++m_pos;
    }

    // At an opening quote: moves past the closing one.
    bool skipString()
    {
        // A backslash skips the next byte, so an escaped quote does not end the string. Running
        // out of text before a closing quote returns false.
        for (++m_pos; m_pos < m_size; ++m_pos) {
            if (m_data[m_pos] == '\\')
                ++m_pos;
            else if (m_data[m_pos] == '"')
                break;
        }
        if (m_pos >= m_size)
            return false;
        ++m_pos;
        return true;
    }

    void compareKeys()
    {
        // Sorting indexes by key, with ties broken by position, puts equal keys next to each other
        // in text order. Every entry of a run except the last is reported, since the parser keeps
        // the last. For keys a,b,a,a at 0..3 the order is 0,2,3,1 and the lost ones are 0 and 2.
        const std::vector<Member> &members = top().members;
        const size_t n = members.size();
        if (n < 2)
            return;
        // A key written with escapes is compared by what it says ("\u0061" is "a").
        std::vector<QByteArray> decoded;
        // If any key has an escape, every key is decoded, so all comparisons are made between
        // decoded forms.
        if (std::any_of(members.begin(), members.end(), [](const Member &m) { return m.escaped; })) {
            decoded.reserve(n);
            for (const Member &m : members)
                decoded.push_back(parsed(m_json.mid(m.keyStart - 1, m.keyLength + 2)).toString().toUtf8());
        }
        const auto key = [&](size_t i) {
            if (!decoded.empty())
                return std::string_view(decoded[i].constData(), size_t(decoded[i].size()));
            return std::string_view(m_data + members[i].keyStart, size_t(members[i].keyLength));
        };
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const int c = key(a).compare(key(b));
            return c < 0 || (c == 0 && a < b);
        });
        std::vector<size_t> lost;
        for (size_t i = 0; i + 1 < n; ++i) {
            if (key(order[i]) == key(order[i + 1]))
                lost.push_back(order[i]);
        }
        if (lost.empty())
            return;
        // The lost indexes are put back into text order for the report.
        std::sort(lost.begin(), lost.end());
        QVector<Step> at;
        // The path uses the frames enclosing the closing object (all but the top). In an enclosing
        // object, the last member recorded is the one whose value is being scanned; in an array,
        // it is the current index.
        for (int d = 0; d + 1 < m_depth; ++d) {
            const Frame &frame = m_stack[size_t(d)];
            if (frame.object) {
                const Member &m = frame.members.back();
                at.append({parsed(m_json.mid(m.keyStart - 1, m.keyLength + 2)).toString(), -1});
            } else {
                at.append({QString(), frame.index});
            }
        }
        for (size_t i : lost) {
            const Member &m = members[i];
            const std::string_view name = key(i);
            // The lost value is parsed from its recorded span of the text.
            m_found.append({at, QString::fromUtf8(name.data(), int(name.size())),
                            parsed(m_json.mid(m.valueStart, m.valueEnd - m.valueStart))});
        }
    }

    const QByteArray &m_json;
    const char *m_data;
    int m_size;
    int m_pos = 0;
    int m_depth = 0;
    std::vector<Frame> m_stack;
    QList<DuplicateKey> m_found;
};

} // namespace

QList<DuplicateKey> duplicateKeys(const QByteArray &json)
{
    return Scanner(json).run();
}

} // namespace JsonHelpers
