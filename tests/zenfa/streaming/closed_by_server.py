"""What the client scripts of the server tests share: connections watched for the
server's closing of them."""
import selectors
import time


class Watched:
    """Connections registered as they are opened; reap notes, and closes, those the server
    has closed, with the time from each one's opening to its closing."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.opened = {}
        self.took = []

    def add(self, sock, opened):
        sock.setblocking(False)
        self.opened[sock] = opened
        self.selector.register(sock, selectors.EVENT_READ)

    def open_count(self):
        return len(self.selector.get_map())

    def reap(self, timeout):
        """Waits up to timeout seconds (None: for ever) for closings."""
        for key, _ in self.selector.select(timeout):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                self.took.append(time.monotonic() - self.opened[key.fileobj])
