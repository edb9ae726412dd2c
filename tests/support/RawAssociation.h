#pragma once

// A DICOM caller written byte by byte, for tests that must send what no well-behaved toolkit sends: a request
// cut into single bytes, a PDU that ends half-way, a data set of any bytes at all. It speaks just enough of
// the upper layer to open an association with one presentation context, send a C-STORE-RQ and read its
// answer.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RawDicom {

inline void put16be(QByteArray& bytes, std::uint16_t value)
{
    bytes.append(static_cast<char>(value >> 8)).append(static_cast<char>(value & 0xFF));
}

inline void put32be(QByteArray& bytes, std::uint32_t value)
{
    put16be(bytes, static_cast<std::uint16_t>(value >> 16));
    put16be(bytes, static_cast<std::uint16_t>(value & 0xFFFF));
}

inline void put16le(QByteArray& bytes, std::uint16_t value)
{
    bytes.append(static_cast<char>(value & 0xFF)).append(static_cast<char>(value >> 8));
}

inline void put32le(QByteArray& bytes, std::uint32_t value)
{
    put16le(bytes, static_cast<std::uint16_t>(value & 0xFFFF));
    put16le(bytes, static_cast<std::uint16_t>(value >> 16));
}

// A value padded to even length with the given byte.
inline QByteArray padded(QByteArray value, char pad)
{
    if (value.size() % 2) {
        value.append(pad);
    }
    return value;
}

// One element in explicit VR little endian: short VRs take a 2-byte length, OB, OW, SQ, UN, UT and UC 4
// bytes.
inline QByteArray explicitElement(std::uint16_t group, std::uint16_t element, const char* vr,
                                  const QByteArray& value)
{
    QByteArray bytes;
    put16le(bytes, group);
    put16le(bytes, element);
    bytes.append(vr, 2);
    const std::string longVrs = "OB OW OF OD OL SQ UN UT UC UR OV SV UV";
    if (longVrs.find(vr) != std::string::npos) {
        put16le(bytes, 0);
        put32le(bytes, static_cast<std::uint32_t>(value.size()));
    } else {
        put16le(bytes, static_cast<std::uint16_t>(value.size()));
    }
    return bytes + value;
}

inline QByteArray explicitUid(std::uint16_t group, std::uint16_t element, const QByteArray& uid)
{
    return explicitElement(group, element, "UI", padded(uid, '\0'));
}

// One element in implicit VR little endian, as commands are written.
inline QByteArray implicitElement(std::uint16_t group, std::uint16_t element, const QByteArray& value)
{
    QByteArray bytes;
    put16le(bytes, group);
    put16le(bytes, element);
    put32le(bytes, static_cast<std::uint32_t>(value.size()));
    return bytes + value;
}

inline QByteArray us(std::uint16_t value)
{
    QByteArray bytes;
    put16le(bytes, value);
    return bytes;
}

// The command of a C-STORE-RQ with a data set.
inline QByteArray storeCommand(const QByteArray& sopClass, const QByteArray& sopInstance,
                               std::uint16_t messageId)
{
    QByteArray rest =
        implicitElement(0x0000, 0x0002, padded(sopClass, '\0')) +
        implicitElement(0x0000, 0x0100, us(0x0001)) + implicitElement(0x0000, 0x0110, us(messageId)) +
        implicitElement(0x0000, 0x0700, us(0x0000)) + implicitElement(0x0000, 0x0800, us(0x0000)) +
        implicitElement(0x0000, 0x1000, padded(sopInstance, '\0'));
    QByteArray length;
    put32le(length, static_cast<std::uint32_t>(rest.size()));
    return implicitElement(0x0000, 0x0000, length) + rest;
}

// What an answer's command says.
struct Answer
{
    int status = -1; // -1: no C-STORE-RSP came
    QString errorComment;
};

// Reads Status and Error Comment from a command in implicit VR little endian.
inline Answer answerOf(const QByteArray& command)
{
    Answer answer;
    int at = 0;
    while (at + 8 <= command.size()) {
        const auto byte = [&](int i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(command[i]));
        };
        const std::uint16_t element = static_cast<std::uint16_t>(byte(at + 2) | (byte(at + 3) << 8));
        const std::uint32_t length =
            byte(at + 4) | (byte(at + 5) << 8) | (byte(at + 6) << 16) | (byte(at + 7) << 24);
        if (at + 8 + static_cast<qint64>(length) > command.size()) {
            break;
        }
        const QByteArray value = command.mid(at + 8, static_cast<int>(length));
        if (element == 0x0900 && length == 2) {
            answer.status = static_cast<int>(byte(at + 8) | (byte(at + 9) << 8));
        } else if (element == 0x0902) {
            answer.errorComment = QString::fromLatin1(value).trimmed();
        }
        at += 8 + static_cast<int>(length);
    }
    return answer;
}

// A TCP connection to 127.0.0.1 and the upper layer spoken over it.
class Caller
{
public:
    explicit Caller(int port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(m_socket);
            m_socket = -1;
        }
        const int on = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~Caller() { close(); }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    bool connected() const { return m_socket >= 0; }
    void close()
    {
        if (m_socket >= 0) {
            ::close(m_socket);
            m_socket = -1;
        }
    }

    bool send(const QByteArray& bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(m_socket, bytes.constData() + done,
                                        static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += sent;
        }
        return true;
    }

    // The A-ASSOCIATE-RQ for one presentation context (id 1) of sopClass in transferSyntax.
    static QByteArray associateRequest(const QByteArray& calling, const QByteArray& called,
                                       const QByteArray& sopClass, const QByteArray& transferSyntax)
    {
        const auto item = [](char type, const QByteArray& value) {
            QByteArray bytes;
            bytes.append(type).append('\0');
            put16be(bytes, static_cast<std::uint16_t>(value.size()));
            return bytes + value;
        };
        QByteArray context;
        context.append('\x01').append(3, '\0');
        context += item('\x30', sopClass) + item('\x40', transferSyntax);
        QByteArray maxLength;
        put32be(maxLength, 16384);
        const QByteArray userInfo = item('\x51', maxLength) + item('\x52', "1.2.826.0.1.5550199.99");
        QByteArray body;
        put16be(body, 1);
        put16be(body, 0);
        body += called.leftJustified(16, ' ', true) + calling.leftJustified(16, ' ', true);
        body.append(32, '\0');
        body += item('\x10', "1.2.840.10008.3.1.1.1") + item('\x20', context) + item('\x50', userInfo);
        QByteArray pdu;
        pdu.append('\x01').append('\0');
        put32be(pdu, static_cast<std::uint32_t>(body.size()));
        return pdu + body;
    }

    // Reads one whole PDU before the deadline: its type, or 0 when none came (the connection ended or the
    // deadline passed).
    int readPdu(QByteArray& body, int timeoutMs)
    {
        QByteArray head;
        if (!readExactly(head, 6, timeoutMs)) {
            return 0;
        }
        const auto byte = [&](int i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i]));
        };
        const std::uint32_t length = (byte(2) << 24) | (byte(3) << 16) | (byte(4) << 8) | byte(5);
        if (length > 1024 * 1024 || !readExactly(body, static_cast<int>(length), timeoutMs)) {
            return 0;
        }
        return static_cast<int>(byte(0));
    }

    // Opens the association; true when it was accepted with its context.
    bool associate(const QByteArray& sopClass, const QByteArray& transferSyntax,
                   const QByteArray& calling = "RAW", const QByteArray& called = "ORVANE")
    {
        if (!send(associateRequest(calling, called, sopClass, transferSyntax))) {
            return false;
        }
        QByteArray body;
        if (readPdu(body, 10000) != 0x02) {
            return false;
        }
        // The presentation context's result: item 0x21, its id, a reserved byte, the result.
        int at = 68;
        while (at + 4 <= body.size()) {
            const int type = static_cast<unsigned char>(body[at]);
            const int length =
                (static_cast<unsigned char>(body[at + 2]) << 8) | static_cast<unsigned char>(body[at + 3]);
            if (type == 0x21 && at + 7 < body.size()) {
                return body.at(at + 6) == '\0';
            }
            at += 4 + length;
        }
        return false;
    }

    // A P-DATA-TF with one PDV on context 1.
    static QByteArray pdata(const QByteArray& value, bool command, bool last)
    {
        QByteArray pdv;
        put32be(pdv, static_cast<std::uint32_t>(value.size() + 2));
        pdv.append('\x01').append(static_cast<char>((command ? 1 : 0) | (last ? 2 : 0)));
        pdv += value;
        QByteArray pdu;
        pdu.append('\x04').append('\0');
        put32be(pdu, static_cast<std::uint32_t>(pdv.size()));
        return pdu + pdv;
    }

    // Sends a C-STORE-RQ and its data set in PDVs of at most 16 KB.
    bool sendStore(const QByteArray& sopClass, const QByteArray& sopInstance, const QByteArray& dataSet)
    {
        if (!send(pdata(storeCommand(sopClass, sopInstance, 1), true, true))) {
            return false;
        }
        constexpr int fragment = 16000;
        for (int at = 0; at < dataSet.size() || at == 0; at += fragment) {
            if (!send(pdata(dataSet.mid(at, fragment), false, at + fragment >= dataSet.size()))) {
                return false;
            }
        }
        return true;
    }

    // The C-STORE-RSP's answer; status -1 when the association ended (an A-ABORT) or nothing came in time.
    Answer readAnswer(int timeoutMs)
    {
        QByteArray command;
        for (;;) {
            QByteArray body;
            if (readPdu(body, timeoutMs) != 0x04) {
                return {};
            }
            if (body.size() < 6) {
                return {};
            }
            command += body.mid(6);
            if (body[5] & 2) {
                return answerOf(command);
            }
        }
    }

    // Releases the association; true when the release was answered.
    bool release()
    {
        QByteArray request;
        request.append('\x05').append('\0');
        put32be(request, 4);
        request.append(4, '\0');
        QByteArray body;
        return send(request) && readPdu(body, 10000) == 0x06;
    }

    // Whether the peer has ended the connection within the deadline (an A-ABORT or a close).
    bool endedWithin(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            pollfd entry{m_socket, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(qMax<qint64>(0, deadline.remainingTime()))) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return true;
            }
            if (static_cast<unsigned char>(buffer[0]) == 0x07) {
                return true;
            }
        }
    }

private:
    bool readExactly(QByteArray& bytes, int count, int timeoutMs)
    {
        bytes.clear();
        QDeadlineTimer deadline(timeoutMs);
        while (bytes.size() < count) {
            pollfd entry{m_socket, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(qMax<qint64>(0, deadline.remainingTime()))) <= 0) {
                return false;
            }
            char buffer[65536];
            const ssize_t got = ::recv(
                m_socket, buffer, static_cast<size_t>(qMin<int>(count - bytes.size(), sizeof buffer)), 0);
            if (got <= 0) {
                return false;
            }
            bytes.append(buffer, static_cast<int>(got));
        }
        return true;
    }

    int m_socket = -1;
};

} // namespace RawDicom
