#include "serverprobe.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmar {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Short enough that a stop is seen at once, long enough to cost nothing.
constexpr std::chrono::milliseconds kLook{50};
constexpr int kDefaultPort = 5432;
// The protocol's SSLRequest: its length, then the code 1234 5679.
constexpr quint32 kSslRequestCode = 80877103;

class Socket
{
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Polls for `events` until the deadline, looking at calledOff between looks.
bool Await(int fd, short events, SteadyClock::time_point deadline, const std::atomic<bool> &calledOff)
{
    for (;;) {
        if (calledOff)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0)
            return false;
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, int(std::min(left, kLook).count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// A non-blocking connection under way to one address; Unknown when it was
// refused at once.
ServerProbe Ask(int family, const sockaddr *address, socklen_t length, SteadyClock::time_point deadline,
                const std::atomic<bool> &calledOff)
{
    const Socket socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return ServerProbe::Unknown;
    if (::connect(socket.fd(), address, length) != 0 && errno != EINPROGRESS)
        return ServerProbe::Unknown;
    if (!Await(socket.fd(), POLLOUT, deadline, calledOff))
        return ServerProbe::Silent;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return ServerProbe::Unknown;
    const quint32 request[2] = {htonl(8), htonl(kSslRequestCode)};
    if (::send(socket.fd(), request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request))
        return ServerProbe::Unknown;
    if (!Await(socket.fd(), POLLIN, deadline, calledOff))
        return ServerProbe::Silent;
    char answer = 0;
    // A byte ('S', 'N' or an error message) is an answer; a closed
    // connection is the server's refusal, which libpq words.
    return ::recv(socket.fd(), &answer, 1, 0) == 1 ? ServerProbe::Answered : ServerProbe::Unknown;
}

} // namespace

ServerProbe ProbeServer(const RecordsLocation &location, std::chrono::milliseconds limit,
                        const std::atomic<bool> &calledOff)
{
    const SteadyClock::time_point deadline = SteadyClock::now() + limit;
    const int port = location.port > 0 ? location.port : kDefaultPort;
    if (location.host.isEmpty() || location.host.startsWith(u'/')) {
        const QString folder = location.host.isEmpty() ? QStringLiteral("/var/run/postgresql") : location.host;
        const QByteArray path = QStringLiteral("%1/.s.PGSQL.%2").arg(folder).arg(port).toLocal8Bit();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (size_t(path.size()) >= sizeof address.sun_path)
            return ServerProbe::Unknown;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        return Ask(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), sizeof address, deadline, calledOff);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(location.host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return ServerProbe::Unknown;
    // Like libpq, the addresses in turn: the first that answers or stays
    // silent decides; refusals go on to the next.
    ServerProbe result = ServerProbe::Unknown;
    for (const addrinfo *a = found; a != nullptr && result == ServerProbe::Unknown; a = a->ai_next)
        result = Ask(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, calledOff);
    ::freeaddrinfo(found);
    return result;
}

} // namespace quillmar
