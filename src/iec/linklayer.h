#pragma once

// The FT1.2 link layer of IEC 60870-5-101 for the controlling (primary) station in unbalanced
// transmission: fixed and variable frames with their checksum, the control field with PRM, FCB
// and FCV, one request at a time with its response timer and repetitions. It resets the remote
// link while the link is inactive; once active it sends the application layer's commands as user
// data and polls class 1 data while the station flags it (ACD), class 2 otherwise. Every request
// ends by handing a shared serial line back; after one that ran into its time-out, only once the
// late station's second answer has had time to come (it is dropped). Frames of other stations
// on the line are dropped while the own answer is awaited, and so is everything that comes
// before the request has left the connection (a line holds it for its silence). A sending that the
// line still holds when its time-out (and the predicted wait) from the write has passed is
// withdrawn and counts as unanswered.

#include "iec/lowlayer.h"
#include "model/iecdevicesettings.h"

#include <QElapsedTimer>
#include <QStringList>

namespace iec60870_5_10x {

class LinkLayer : public LowLayer
{
public:
    using Settings = LinkLayerSettings;

    enum Function { ResetRemoteLink = 0, UserData = 3, RequestClass1 = 10, RequestClass2 = 11, NoFunction = 255 };
    enum Response { Ack = 0, Nack = 1, RespondUserData = 8, NoData = 9 };
    enum : quint8 {
        StartFixed = 0x10,
        StartVariable = 0x68,
        StopByte = 0x16,
        SingleAck = 0xE5,
        Prm = 0x40,
        Fcb = 0x20,
        Fcv = 0x10,
        // Sent by a secondary station in the place of FCB: it holds class 1 data.
        Acd = 0x20,
    };

    // A checked frame: the function of its control field (-1 for the single character), the
    // control byte, the link address and where its user data lies.
    struct Frame
    {
        bool single = false;
        bool variable = false;
        int control = -1;
        quint32 address = 0;
        int dataOffset = 0;
        int dataLength = 0;
    };

    LinkLayer(Connection *connection, AppLayer *app);

    ProtocolKind protocolKind() const override { return KindIec101; }
    const Settings &settings() const { return m_settings; }
    void setSettings(const Settings &settings);

    void start() override;
    void stop() override;
    void sendPending() override;
    void readData() override;
    void connectionLost() override;
    // A request is outstanding, or the line is kept silent after one that had to be repeated.
    bool isBusy() const override { return m_requestFunction != NoFunction || m_silent; }
    void tick() override;

    // State, for tests and diagnostics.
    int requestFunction() const { return m_requestFunction; }
    bool isSilent() const { return m_silent; }
    quint8 frameCount() const { return m_frameCount; }
    bool classOnePending() const { return m_acd; }

    // The bytes of the link address field: 4 when the setting is 0.
    static int addressBytes(int linkAddressSize) { return linkAddressSize == 0 ? 4 : linkAddressSize; }
    // Builds a frame into out (at least 6 + address bytes + length); returns its length, 0 when
    // the user data do not fit a variable frame.
    static int buildFixed(char *out, quint8 control, quint32 address, int addressBytes);
    static int buildVariable(char *out, quint8 control, quint32 address, int addressBytes, const char *data, int length);
    // The length of the frame that begins at bytes when it is complete, 0 while more must come;
    // bytes begins with a start character (0x10, 0x68) or the single character 0xE5.
    static int completeLength(const uchar *bytes, int held, int addressBytes);
    // Checks one whole frame of length bytes: 0 when sound, else the error code (2 a wrong
    // checksum, 3 a wrong format or a frame of a primary station).
    static int checkFrame(const uchar *bytes, int length, int addressBytes, Frame *frame);
    // Drops the bytes before the first start character; returns the count kept.
    static int resynchronise(uchar *bytes, int held);

protected:
    void onError(const Error &error) override;
    void onTimeout() override;
    void onRequestLeft(bool first) override;
    void onSendingWithdrawn(const QString &reason) override;
    void reportStale() override;

private:
    void sendRequest(int function, bool fcv, const char *data = nullptr, int length = 0);
    void transmit();
    // answered: the station answered it (not given up, not cut off by a lost connection).
    void endRequest(bool answered = true);
    void endSilence();
    void repeatRequest();
    void giveUp();
    // Processes a sound response; false when it is not accepted for the request.
    bool process(const Frame &frame);
    // Reads and drops what the connection holds; returns the count.
    int discardInput();
    // Drops what came before the outstanding request left; counted for one line (reportStale).
    void dropStale();
    void logStale(const Frame &frame) const;
    // How long the line stays silent after the answer to a request that ran into its time-out.
    int silenceAfterAnswer() const;

    Settings m_settings;
    quint8 m_frameCount = 0;
    int m_requestFunction = NoFunction;
    QByteArray m_userData;
    int m_attemptsLeft = 0;
    int m_received = 0;
    int m_responseFunction = NoFunction;
    bool m_fcv = false;
    // The FCB of the outstanding request, kept for its repetitions.
    bool m_fcb = false;
    bool m_acd = false;
    // When the outstanding request's first sending left, as far as known (its last sending is
    // requestSentAt: frames of other stations do not put its time-out off), and whether a sending
    // that reached the line ran into the time-out.
    QElapsedTimer m_firstSentAt;
    bool m_timedOut = false;
    // The line is held and kept silent after such an answer (see endRequest), and the bytes
    // dropped in that silence.
    bool m_silent = false;
    int m_silenceDropped = 0;
    // What came while the latest sending was held, told in one line when the hold ends.
    struct Stale
    {
        static constexpr int namedFrames = 3;
        int bytes = 0;
        int frameCount = 0;
        QStringList frames;
    };
    Stale m_stale;
};

} // namespace iec60870_5_10x
