// velnor._wire: the frame scanner of the business peer.
//
// A FrameScanner owns one buffer, allocated once at its full size, that the
// connection reads into (asyncio's BufferedProtocol: get_buffer() offers the
// free end of it, buffer_updated() says how much arrived).  scan() walks the
// frames that are whole in it.  A frame that is a whole binary message,
// masked, without reserved bits, not inside a fragmented message and within
// `max_size` is unmasked and decoded here: it becomes a packet object, or
// the text that says why it is not a packet.  Any other frame stops the
// scan and is handed back as its bytes, for the WebSocket library to parse
// (it may answer a ping, close, or fail the connection, so the caller looks
// at the library's state before it scans on).  A frame longer than
// `max_size` is handed back at once with everything after it, and from then
// on every byte is (the library fails the connection on it).
//
// Ownership: see refs.hpp.  No Python code runs inside scan(): packets are
// new objects whose slots are empty, and CPython 3.12 collects garbage at
// its next eval-breaker check, not inside an allocation.  Should a future
// interpreter run a finaliser there, every method refuses to run while
// scan() is busy, so the buffer's indices stay as scan() left them.
#include "frames.hpp"
#include "messages.hpp"
#include "refs.hpp"
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

namespace velnor::wire {
namespace {

// What a read may bring on top of the largest frame that waits: the size
// asyncio's own stream reads use.
constexpr Py_ssize_t kReadSize = Py_ssize_t{256} * 1024;
constexpr Py_ssize_t kMaxMaxSize = Py_ssize_t{1} << 24;

struct Scanner {
    PyObject_HEAD
    PyObject* packet_type;  // strong; null once cleared
    PyObject* subcmd_slot;  // strong: a member descriptor of packet_type
    PyObject* data_slot;    // strong: a member descriptor of packet_type
    std::uint8_t* buf;      // PyMem_Malloc'd, `cap` bytes, freed in dealloc
    Py_ssize_t cap;
    Py_ssize_t start;  // first byte not scanned yet
    Py_ssize_t end;    // one past the last byte received
    Py_ssize_t max_size;
    Py_ssize_t exports;  // views of the buffer alive
    bool busy;           // inside scan()
    bool fragmented;     // a fragmented data message has begun and not ended
    bool raw;            // after an oversized frame: everything is handed back
    bool untrack;        // packets hold the two slots and nothing else
    // The way of a lone packet straight to the handler (see route()); each
    // a strong reference, or null until route_to() / deliver_to() set it.
    PyObject* fallback;      // the router's buffer_updated, for every other read
    PyObject* protocol;      // the library's protocol: nothing is delivered once its eof_sent is true
    PyObject* eof_sent;      // the interned attribute name
    PyObject* host_slot;     // a member descriptor of packet_type, set to `host`
    PyObject* host;          // the name the packets carry
    PyObject* handler;       // called with the packet
    PyObject* on_result;     // called with (result, packet) for a result that is not None
    PyObject* on_failure;    // called with the packet while the handler's exception is handled
    PyObject* packets;       // dict: packets by subcommand code, or null (the handler counts)
    PyObject* sizes;         // dict: bytes of whole packets by subcommand code
    PyObject* slow_handler;  // called instead of `handler` (uncounted here) for `slow_subcmd`
    long slow_subcmd;
    Py_ssize_t routed;    // packets delivered by route()
    bool ready;           // the reader is idle: a lone packet may go straight to the handler
    bool untrack_routed;  // route()'s packets hold the two slots and the host (a str) and nothing else
    bool routing;         // inside a call route() makes
};

Scanner* as_scanner(PyObject* self) { return reinterpret_cast<Scanner*>(self); }

// 0 when the scanner may be used now; -1 with an exception set otherwise.
int check_usable(Scanner* s)
{
    if (s->busy) {
        PyErr_SetString(PyExc_RuntimeError, msg::kBusy);
        return -1;
    }
    return 0;
}

// Moves the bytes not scanned yet to the front, when no view pins the buffer.
void compact(Scanner* s)
{
    if (s->start == 0 || s->exports > 0) {
        return;
    }
    const Py_ssize_t pending = s->end - s->start;
    if (pending > 0) {
        std::memmove(s->buf, s->buf + s->start, static_cast<std::size_t>(pending));
    }
    s->start = 0;
    s->end = pending;
}

// The text that says why `size` bytes starting with `fixed` are not a packet.
// Returns a new reference, or null with an exception set.
PyObject* fault_text(PacketFault fault, const Fields& f, Py_ssize_t size)
{
    const auto fixed = static_cast<Py_ssize_t>(kFixedFields);
    switch (fault) {
        case PacketFault::TooShort:
            return PyUnicode_FromFormat(msg::kTooShort, size, fixed);
        case PacketFault::WrongHeader: {
            // PyUnicode_FromFormat has no zero padding for %x.
            char text[64];
            std::snprintf(text, sizeof text, msg::kWrongHeader, f.header[0], f.header[1], f.header[2], f.header[3]);
            return PyUnicode_FromString(text);
        }
        case PacketFault::TooLong:
            return PyUnicode_FromFormat(msg::kTooLong, size, size - fixed, static_cast<Py_ssize_t>(kMaxData));
        case PacketFault::PayloadLength:
            return PyUnicode_FromFormat(msg::kPayloadLength, static_cast<unsigned long>(f.payload_length),
                                        size - static_cast<Py_ssize_t>(kPayloadOffset));
        case PacketFault::DataLength:
        case PacketFault::None:
            break;
    }
    return PyUnicode_FromFormat(
        msg::kDataLength, static_cast<unsigned>(f.data_length), static_cast<unsigned long>(f.payload_length),
        static_cast<long long>(f.payload_length) - static_cast<long long>(kDataLengthFieldsExtra));
}

// The packet object, or the fault text, of a binary frame whose masked
// payload of `size` bytes starts at `payload`.  New reference or null.
PyObject* decode(Scanner* s, const std::uint8_t* payload, std::size_t size, const Head& head)
{
    std::uint8_t fixed[kFixedFields] = {};
    unmask(fixed, payload, std::min(size, kFixedFields), head.mask, 0);
    Fields f;
    const PacketFault fault = check_packet(fixed, size, f);
    if (fault != PacketFault::None) {
        return fault_text(fault, f, static_cast<Py_ssize_t>(size));
    }
    const std::size_t n = size - kFixedFields;
    Ref data = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    if (!data) {
        return nullptr;
    }
    unmask(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(data.get())), payload + kFixedFields, n, head.mask,
           kFixedFields);
    Ref type = Ref::borrow(s->packet_type);
    Ref subcmd_slot = Ref::borrow(s->subcmd_slot);
    Ref data_slot = Ref::borrow(s->data_slot);
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    Ref packet = Ref::steal(tp->tp_alloc(tp, 0));
    if (!packet) {
        return nullptr;
    }
    Ref subcmd = Ref::steal(PyLong_FromLong(f.subcmd));
    if (!subcmd) {
        return nullptr;
    }
    // Member descriptors: a plain store into the slot, no Python code.
    if (Py_TYPE(subcmd_slot.get())->tp_descr_set(subcmd_slot.get(), packet.get(), subcmd.get()) < 0 ||
        Py_TYPE(data_slot.get())->tp_descr_set(data_slot.get(), packet.get(), data.get()) < 0) {
        return nullptr;
    }
    // An int and a bytes object cannot be part of a cycle, so when they are
    // all the packet holds the collector need not look at it (as CPython
    // does with a tuple of atoms).  Only storing something else into a slot
    // by force could make a cycle, and that one would never be collected.
    if (s->untrack && PyObject_GC_IsTracked(packet.get())) {
        PyObject_GC_UnTrack(packet.get());
    }
    return packet.release();
}

// Appends `item` (a new reference, or null) to `list`; -1 on failure.
int append(PyObject* list, PyObject* item)
{
    Ref owned = Ref::steal(item);
    if (!owned) {
        return -1;
    }
    return PyList_Append(list, owned.get());
}

// Hands back the whole frame at the scan position as its bytes, following
// the library's idea of fragmentation.  0, or -1 with an exception set.
int hand_back(Scanner* s, PyObject* list, const Head& head, std::size_t total)
{
    if (append(list, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s->buf + s->start),
                                               static_cast<Py_ssize_t>(total))) < 0) {
        return -1;
    }
    const std::uint8_t op = head.opcode();
    if (op == kOpText || op == kOpBinary) {
        s->fragmented = !head.fin();
    }
    else if (op == kOpContinuation && head.fin()) {
        s->fragmented = false;
    }
    s->start += static_cast<Py_ssize_t>(total);
    return 0;
}

// Everything from the scan position on, handed back (after an oversized frame).
int hand_back_rest(Scanner* s, PyObject* list)
{
    if (append(list, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s->buf + s->start), s->end - s->start)) <
        0) {
        return -1;
    }
    s->start = s->end;
    return 0;
}

// Adds `add` to `dict[key]` (0 when absent), as `d[k] = d.get(k, 0) + add`
// does.  CAUTION: may run Python code (a key's __eq__, a value's __add__).
// 0, or -1 with an exception set.
int add_count(PyObject* dict, PyObject* key, long long add)
{
    Ref owned_dict = Ref::borrow(dict);
    Ref old = Ref::borrow(PyDict_GetItemWithError(dict, key));
    if (!old && PyErr_Occurred()) {
        return -1;
    }
    if (old && PyLong_CheckExact(old.get())) {  // the usual case, without the number protocol
        int overflow = 0;
        const long long count = PyLong_AsLongLongAndOverflow(old.get(), &overflow);
        if (overflow == 0 && count >= 0 && count <= std::numeric_limits<long long>::max() - add) {
            Ref sum = Ref::steal(PyLong_FromLongLong(count + add));
            return sum ? PyDict_SetItem(dict, key, sum.get()) : -1;
        }
    }
    Ref addend = Ref::steal(PyLong_FromLongLong(add));
    if (!addend) {
        return -1;
    }
    Ref sum = old ? Ref::steal(PyNumber_Add(old.get(), addend.get())) : std::move(addend);
    if (!sum) {
        return -1;
    }
    return PyDict_SetItem(dict, key, sum.get());
}

// Counts `packet` (subcommand `subcmd`, `size` bytes) and hands it to the
// handler.  CAUTION: runs the caller's code.  A new reference to the
// handler's result, or null with an exception set.
PyObject* call_handler(Scanner* s, PyObject* packet, long subcmd, Py_ssize_t size)
{
    if (s->packets == nullptr || s->sizes == nullptr || subcmd == s->slow_subcmd) {
        Ref slow = Ref::borrow(s->packets != nullptr && s->slow_handler != nullptr ? s->slow_handler : s->handler);
        return PyObject_CallOneArg(slow.get(), packet);
    }
    Ref handler = Ref::borrow(s->handler);
    Ref packets = Ref::borrow(s->packets);
    Ref sizes = Ref::borrow(s->sizes);
    Ref key = Ref::steal(PyLong_FromLong(subcmd));
    if (!key || add_count(packets.get(), key.get(), 1) < 0 ||
        add_count(sizes.get(), key.get(), static_cast<long long>(size)) < 0) {
        return nullptr;
    }
    return PyObject_CallOneArg(handler.get(), packet);
}

// After the handler raised `exc` (an Exception): on_failure(packet) runs
// while `exc` is the exception being handled, as in an except clause.
// 0, or -1 with an exception set.
int handler_failed(Scanner* s, PyObject* packet)
{
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref on_failure = Ref::borrow(s->on_failure);
    Ref outer = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(exc.get());
    Ref done = Ref::steal(PyObject_CallOneArg(on_failure.get(), packet));  // CAUTION: runs Python code
    PyErr_SetHandledException(outer.get());
    return done ? 0 : -1;
}

// The frame between start and end, when it is all that was received and a
// whole packet, goes straight to the handler.  1 when it went, 0 when the
// bytes are the router's to route, -1 with an exception set.
// Whether the bytes between start and end are one whole binary frame, masked,
// within max_size, whose payload has a packet's fixed fields right; then
// `head` and `f` describe it.  No Python code runs.
bool lone_packet(const Scanner* s, Head& head, Fields& f)
{
    if (s->raw || s->fragmented || s->packet_type == nullptr || s->handler == nullptr) {
        return false;
    }
    const std::uint8_t* p = s->buf + s->start;
    const auto avail = static_cast<std::size_t>(s->end - s->start);
    bool length_known = false;
    if (!read_head(p, avail, head, length_known) || head.first != (kFin | kOpBinary) || !head.masked ||
        head.length > static_cast<std::uint64_t>(s->max_size) || avail - head.size != head.length) {
        return false;  // not one whole binary frame, alone
    }
    const auto size = static_cast<std::size_t>(head.length);
    std::uint8_t fixed[kFixedFields] = {};
    unmask(fixed, p + head.size, std::min(size, kFixedFields), head.mask, 0);
    return check_packet(fixed, size, f) == PacketFault::None;  // a bad message is the reader's to count
}

// The frame between start and end, when it is all that was received and a
// whole packet, goes straight to the handler.  1 when it went, 0 when the
// bytes are the router's to route, -1 with an exception set.
int deliver_lone(Scanner* s)
{
    Head head;
    Fields f;
    if (!lone_packet(s, head, f)) {
        return 0;
    }
    {
        // CAUTION: an attribute of the library's object (plain, in websockets).
        Ref protocol = Ref::borrow(s->protocol);
        Ref name = Ref::borrow(s->eof_sent);
        Ref eof_sent = Ref::steal(PyObject_GetAttr(protocol.get(), name.get()));
        if (!eof_sent) {
            return -1;
        }
        const int sent = PyObject_IsTrue(eof_sent.get());
        if (sent != 0) {
            return sent < 0 ? -1 : 0;  // the library discards what comes now
        }
    }
    // Looked at again: the attribute read may have run Python code.
    if (!s->ready || s->routing || !lone_packet(s, head, f)) {
        return 0;
    }
    const std::uint8_t* p = s->buf + s->start;
    const auto size = static_cast<std::size_t>(head.length);
    s->busy = true;
    Ref packet = Ref::steal(decode(s, p + head.size, size, head));
    s->busy = false;
    if (!packet) {
        return -1;
    }
    s->start = s->end;
    Ref host_slot = Ref::borrow(s->host_slot);
    if (Py_TYPE(host_slot.get())->tp_descr_set(host_slot.get(), packet.get(), s->host) < 0) {
        return -1;
    }
    // An int, a bytes object and a str: no cycle can go through the packet (see decode()).
    if (s->untrack_routed && PyObject_GC_IsTracked(packet.get())) {
        PyObject_GC_UnTrack(packet.get());
    }
    ++s->routed;
    s->routing = true;
    Ref result = Ref::steal(call_handler(s, packet.get(), f.subcmd, static_cast<Py_ssize_t>(size)));
    int status = 1;
    if (!result) {
        // KeyboardInterrupt, SystemExit and the like go on up; an Exception is the reader's to log.
        if (!PyErr_ExceptionMatches(PyExc_Exception) || handler_failed(s, packet.get()) < 0) {
            status = -1;
        }
    }
    else if (result.get() != Py_None || !s->ready) {
        Ref on_result = Ref::borrow(s->on_result);
        PyObject* args[] = {result.get(), packet.get()};
        Ref done = Ref::steal(PyObject_Vectorcall(on_result.get(), args, 2, nullptr));  // CAUTION: runs Python code
        if (!done) {
            status = -1;
        }
    }
    s->routing = false;
    return status;
}

PyObject* scan_into(Scanner* s, PyObject* list)
{
    for (;;) {
        const std::uint8_t* p = s->buf + s->start;
        const auto avail = static_cast<std::size_t>(s->end - s->start);
        if (avail == 0) {
            break;
        }
        if (s->raw) {
            if (hand_back_rest(s, list) < 0) {
                return nullptr;
            }
            break;
        }
        Head head;
        bool length_known = false;
        const bool whole_head = read_head(p, avail, head, length_known);
        if (length_known && head.length > static_cast<std::uint64_t>(s->max_size)) {
            // The library refuses this frame as soon as it reads the length.
            s->raw = true;
            continue;
        }
        if (!whole_head || avail - head.size < head.length) {
            break;  // the rest of the frame has not arrived
        }
        const std::size_t total = head.size + static_cast<std::size_t>(head.length);
        if (head.first == (kFin | kOpBinary) && head.masked && !s->fragmented) {
            if (append(list, decode(s, p + head.size, static_cast<std::size_t>(head.length), head)) < 0) {
                return nullptr;
            }
            s->start += static_cast<Py_ssize_t>(total);
            continue;
        }
        if (hand_back(s, list, head, total) < 0) {
            return nullptr;
        }
        break;
    }
    return Py_NewRef(list);
}

// -- methods ----------------------------------------------------------------

PyObject* scanner_scan(PyObject* self, PyObject*)
{
    Scanner* s = as_scanner(self);
    if (check_usable(s) < 0) {
        return nullptr;
    }
    if (s->packet_type == nullptr) {  // cleared: its slots are gone
        PyErr_SetString(PyExc_RuntimeError, msg::kCleared);
        return nullptr;
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    s->busy = true;
    Ref result = Ref::steal(scan_into(s, list.get()));
    s->busy = false;
    return result.release();
}

// Room at the free end, as much as compacting gives; -1 with an error set when there is none.
int make_room(Scanner* s, PyObject* sizehint)
{
    if (check_usable(s) < 0) {
        return -1;
    }
    // The size asked for is only a hint: the whole free end is offered.
    if (PyLong_AsSsize_t(sizehint) == -1 && PyErr_Occurred()) {
        return -1;
    }
    compact(s);
    if (s->end == s->cap) {
        PyErr_Format(PyExc_BufferError, s->exports > 0 ? msg::kExported : msg::kFull, s->end - s->start);
        return -1;
    }
    return 0;
}

PyObject* scanner_get_buffer(PyObject* self, PyObject* sizehint)
{
    if (make_room(as_scanner(self), sizehint) < 0) {
        return nullptr;
    }
    return PyMemoryView_FromObject(self);
}

// What a loop reads into: the scanner itself, whose buffer is its free end
// (no view made and freed per read); len() and slices as a view's.
PyObject* scanner_offer(PyObject* self, PyObject* sizehint)
{
    if (make_room(as_scanner(self), sizehint) < 0) {
        return nullptr;
    }
    return Py_NewRef(self);
}

Py_ssize_t scanner_length(PyObject* self)
{
    const Scanner* s = as_scanner(self);
    return s->cap - s->end;
}

PyObject* scanner_subscript(PyObject* self, PyObject* key)
{
    Ref view = Ref::steal(PyMemoryView_FromObject(self));
    if (!view) {
        return nullptr;
    }
    return PyObject_GetItem(view.get(), key);
}

PyObject* scanner_buffer_updated(PyObject* self, PyObject* arg)
{
    Scanner* s = as_scanner(self);
    if (check_usable(s) < 0) {
        return nullptr;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (n < 0 || n > s->cap - s->end) {
        PyErr_Format(PyExc_ValueError, msg::kUpdatedTooMuch, n, s->cap - s->end);
        return nullptr;
    }
    s->end += n;
    Py_RETURN_NONE;
}

PyObject* scanner_feed(PyObject* self, PyObject* arg)
{
    Scanner* s = as_scanner(self);
    if (check_usable(s) < 0) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    compact(s);
    if (view.len > s->cap - s->end) {
        PyErr_Format(PyExc_ValueError, msg::kFeedTooBig, view.len, s->cap - s->end);
        PyBuffer_Release(&view);
        return nullptr;
    }
    if (view.len > 0) {
        std::memcpy(s->buf + s->end, view.buf, static_cast<std::size_t>(view.len));
    }
    s->end += view.len;
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
}

PyObject* scanner_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    Scanner* s = as_scanner(self);
    if (check_usable(s) < 0) {
        return nullptr;
    }
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "take() takes at most 1 argument (%zd given)", nargs);
        return nullptr;
    }
    Py_ssize_t n = s->end - s->start;
    if (nargs == 1) {
        const Py_ssize_t limit = PyLong_AsSsize_t(args[0]);
        if (limit == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (limit >= 0) {
            n = std::min(n, limit);
        }
    }
    PyObject* taken = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s->buf + s->start), n);
    if (taken != nullptr) {
        s->start += n;
    }
    return taken;
}

int check_slot(PyObject* slot, PyObject* type, const char* what);

PyObject* scanner_route(PyObject* self, PyObject* arg)
{
    Scanner* s = as_scanner(self);
    if (s->fallback == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, s->packet_type == nullptr ? msg::kCleared : msg::kNoRoute);
        return nullptr;
    }
    Ref updated = Ref::steal(scanner_buffer_updated(self, arg));
    if (!updated) {
        return nullptr;
    }
    if (s->ready && !s->routing && s->end > s->start) {
        const int delivered = deliver_lone(s);
        if (delivered != 0) {
            return delivered < 0 ? nullptr : Py_NewRef(Py_None);
        }
    }
    if (s->fallback == nullptr) {  // cleared meanwhile
        PyErr_SetString(PyExc_RuntimeError, msg::kCleared);
        return nullptr;
    }
    Ref fallback = Ref::borrow(s->fallback);
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) {
        return nullptr;
    }
    return PyObject_CallOneArg(fallback.get(), zero.get());  // CAUTION: runs the router's Python code
}

PyObject* scanner_route_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    Scanner* s = as_scanner(self);
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, msg::kRouteToArgs, nargs);
        return nullptr;
    }
    if (!PyCallable_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, msg::kNotCallable, "fallback", Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    PyObject* name = PyUnicode_InternFromString("eof_sent");
    if (name == nullptr) {
        return nullptr;
    }
    Py_XSETREF(s->eof_sent, name);
    Py_XSETREF(s->fallback, Py_NewRef(args[0]));
    Py_XSETREF(s->protocol, Py_NewRef(args[1]));
    Py_RETURN_NONE;
}

PyObject* scanner_deliver_to(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static char kw_host_slot[] = "host_slot";
    static char kw_host[] = "host";
    static char kw_handler[] = "handler";
    static char kw_on_result[] = "on_result";
    static char kw_on_failure[] = "on_failure";
    static char kw_packets[] = "packets";
    static char kw_sizes[] = "sizes";
    static char kw_slow_subcmd[] = "slow_subcmd";
    static char kw_slow_handler[] = "slow_handler";
    static char* keywords[] = {kw_host_slot, kw_host,  kw_handler,     kw_on_result,    kw_on_failure,
                               kw_packets,   kw_sizes, kw_slow_subcmd, kw_slow_handler, nullptr};
    Scanner* s = as_scanner(self);
    PyObject* host_slot = nullptr;
    PyObject* host = nullptr;
    PyObject* handler = nullptr;
    PyObject* on_result = nullptr;
    PyObject* on_failure = nullptr;
    PyObject* packets = nullptr;
    PyObject* sizes = nullptr;
    long slow_subcmd = -1;
    PyObject* slow_handler = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OUOOOOOlO:deliver_to", keywords, &host_slot, &host, &handler,
                                     &on_result, &on_failure, &packets, &sizes, &slow_subcmd, &slow_handler)) {
        return nullptr;
    }
    // None is the same as leaving them out.
    for (PyObject** optional : {&packets, &sizes, &slow_handler}) {
        if (*optional == Py_None) {
            *optional = nullptr;
        }
    }
    const std::pair<const char*, PyObject*> dicts[] = {{"packets", packets}, {"sizes", sizes}};
    for (const auto& [what, dict] : dicts) {
        if (dict != nullptr && !PyDict_Check(dict)) {
            PyErr_Format(PyExc_TypeError, msg::kNotADict, what, Py_TYPE(dict)->tp_name);
            return nullptr;
        }
    }
    if (host_slot == nullptr || host == nullptr || handler == nullptr || on_result == nullptr ||
        on_failure == nullptr) {
        PyErr_SetString(PyExc_TypeError, msg::kDeliverToNeeds);
        return nullptr;
    }
    if (s->packet_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, msg::kCleared);
        return nullptr;
    }
    if (check_slot(host_slot, s->packet_type, "host_slot") < 0) {
        return nullptr;
    }
    const std::pair<const char*, PyObject*> callables[] = {
        {"handler", handler}, {"on_result", on_result}, {"on_failure", on_failure}, {"slow_handler", slow_handler}};
    for (const auto& [what, callable] : callables) {
        if (callable != nullptr && !PyCallable_Check(callable)) {
            PyErr_Format(PyExc_TypeError, msg::kNotCallable, what, Py_TYPE(callable)->tp_name);
            return nullptr;
        }
    }
    if ((packets == nullptr) != (sizes == nullptr) || (packets != nullptr && slow_handler == nullptr)) {
        PyErr_SetString(PyExc_TypeError, msg::kCountsTogether);
        return nullptr;
    }
    const auto* tp = reinterpret_cast<PyTypeObject*>(s->packet_type);
    s->untrack_routed = PyUnicode_CheckExact(host) && tp->tp_dictoffset == 0 &&
                        tp->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyObject) + 3 * sizeof(PyObject*));
    Py_XSETREF(s->host_slot, Py_NewRef(host_slot));
    Py_XSETREF(s->host, Py_NewRef(host));
    Py_XSETREF(s->handler, Py_NewRef(handler));
    Py_XSETREF(s->on_result, Py_NewRef(on_result));
    Py_XSETREF(s->on_failure, Py_NewRef(on_failure));
    Py_XSETREF(s->packets, Py_XNewRef(packets));
    Py_XSETREF(s->sizes, Py_XNewRef(sizes));
    Py_XSETREF(s->slow_handler, Py_XNewRef(slow_handler));
    s->slow_subcmd = slow_subcmd;
    Py_RETURN_NONE;
}

PyObject* scanner_get_ready(PyObject* self, void*) { return PyBool_FromLong(as_scanner(self)->ready); }

int scanner_set_ready(PyObject* self, PyObject* value, void*)
{
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, msg::kReadyNotDeleted);
        return -1;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) {
        return -1;
    }
    as_scanner(self)->ready = truth != 0;
    return 0;
}

PyObject* scanner_get_routed(PyObject* self, void*) { return PyLong_FromSsize_t(as_scanner(self)->routed); }

PyObject* scanner_get_pending(PyObject* self, void*)
{
    Scanner* s = as_scanner(self);
    return PyLong_FromSsize_t(s->end - s->start);
}

PyObject* scanner_get_free(PyObject* self, void*)
{
    Scanner* s = as_scanner(self);
    // What compaction would make room for; while a view pins the buffer, only its end.
    return PyLong_FromSsize_t(s->exports > 0 ? s->cap - s->end : s->cap - s->end + s->start);
}

PyObject* scanner_get_fragmented(PyObject* self, void*) { return PyBool_FromLong(as_scanner(self)->fragmented); }

PyObject* scanner_get_raw(PyObject* self, void*) { return PyBool_FromLong(as_scanner(self)->raw); }

PyObject* scanner_get_max_size(PyObject* self, void*) { return PyLong_FromSsize_t(as_scanner(self)->max_size); }

// -- buffer protocol: the free end of the buffer, writable ----------------

int scanner_getbuffer(PyObject* self, Py_buffer* view, int flags)
{
    Scanner* s = as_scanner(self);
    if (PyBuffer_FillInfo(view, self, s->buf + s->end, s->cap - s->end, 0, flags) < 0) {
        return -1;
    }
    ++s->exports;
    return 0;
}

void scanner_releasebuffer(PyObject* self, Py_buffer*) { --as_scanner(self)->exports; }

// -- life cycle -------------------------------------------------------------

int check_slot(PyObject* slot, PyObject* type, const char* what)
{
    if (!Py_IS_TYPE(slot, &PyMemberDescr_Type) || reinterpret_cast<PyObject*>(PyDescr_TYPE(slot)) != type) {
        PyErr_Format(PyExc_TypeError, msg::kNotASlot, what, Py_TYPE(slot)->tp_name);
        return -1;
    }
    return 0;
}

PyObject* scanner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    // PyArg_ParseTupleAndKeywords takes char*[]: the names live in arrays of their own.
    static char kw_packet_type[] = "packet_type";
    static char kw_subcmd[] = "subcmd";
    static char kw_data[] = "data";
    static char kw_max_size[] = "max_size";
    static char* keywords[] = {kw_packet_type, kw_subcmd, kw_data, kw_max_size, nullptr};
    PyObject* packet_type = nullptr;
    PyObject* subcmd_slot = nullptr;
    PyObject* data_slot = nullptr;
    auto max_size = static_cast<Py_ssize_t>(kMaxPacket);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|n:FrameScanner", keywords, &packet_type, &subcmd_slot,
                                     &data_slot, &max_size)) {
        return nullptr;
    }
    if (!PyType_Check(packet_type)) {
        PyErr_Format(PyExc_TypeError, msg::kNotAType, Py_TYPE(packet_type)->tp_name);
        return nullptr;
    }
    if (check_slot(subcmd_slot, packet_type, "subcmd") < 0 || check_slot(data_slot, packet_type, "data") < 0) {
        return nullptr;
    }
    if (max_size < 0 || max_size > kMaxMaxSize) {
        PyErr_Format(PyExc_ValueError, msg::kMaxSize, kMaxMaxSize, max_size);
        return nullptr;
    }
    const Py_ssize_t cap = max_size + static_cast<Py_ssize_t>(kMaxHeaderSize) + kReadSize;
    auto* buf = static_cast<std::uint8_t*>(PyMem_Malloc(static_cast<std::size_t>(cap)));
    if (buf == nullptr) {
        return PyErr_NoMemory();
    }
    auto* s = reinterpret_cast<Scanner*>(type->tp_alloc(type, 0));
    if (s == nullptr) {
        PyMem_Free(buf);
        return nullptr;
    }
    s->packet_type = Py_NewRef(packet_type);
    s->subcmd_slot = Py_NewRef(subcmd_slot);
    s->data_slot = Py_NewRef(data_slot);
    s->buf = buf;
    s->cap = cap;
    s->max_size = max_size;
    const auto* tp = reinterpret_cast<PyTypeObject*>(packet_type);
    s->untrack =
        tp->tp_dictoffset == 0 && tp->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyObject) + 2 * sizeof(PyObject*));
    return reinterpret_cast<PyObject*>(s);
}

int scanner_traverse(PyObject* self, visitproc visit, void* arg)
{
    Scanner* s = as_scanner(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->packet_type);
    Py_VISIT(s->subcmd_slot);
    Py_VISIT(s->data_slot);
    Py_VISIT(s->fallback);
    Py_VISIT(s->protocol);
    Py_VISIT(s->host_slot);
    Py_VISIT(s->host);
    Py_VISIT(s->handler);
    Py_VISIT(s->on_result);
    Py_VISIT(s->on_failure);
    Py_VISIT(s->packets);
    Py_VISIT(s->sizes);
    Py_VISIT(s->slow_handler);
    return 0;
}

// Breaks cycles; the buffer and its indices stay valid, and scan() then
// says the scanner was cleared.
int scanner_clear(PyObject* self)
{
    Scanner* s = as_scanner(self);
    Py_CLEAR(s->packet_type);
    Py_CLEAR(s->subcmd_slot);
    Py_CLEAR(s->data_slot);
    s->ready = false;
    Py_CLEAR(s->fallback);
    Py_CLEAR(s->protocol);
    Py_CLEAR(s->eof_sent);
    Py_CLEAR(s->host_slot);
    Py_CLEAR(s->host);
    Py_CLEAR(s->handler);
    Py_CLEAR(s->on_result);
    Py_CLEAR(s->on_failure);
    Py_CLEAR(s->packets);
    Py_CLEAR(s->sizes);
    Py_CLEAR(s->slow_handler);
    return 0;
}

void scanner_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    scanner_clear(self);
    PyMem_Free(as_scanner(self)->buf);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef scanner_methods[] = {
    {"scan", scanner_scan, METH_NOARGS,
     "scan($self, /)\n--\n\nThe packets (or fault texts) of the whole frames received, in order, up to the\n"
     "first frame handed back as bytes (the last item, if any)."},
    {"get_buffer", scanner_get_buffer, METH_O,
     "get_buffer($self, sizehint, /)\n--\n\nA writable view of the free end of the buffer."},
    {"offer", scanner_offer, METH_O,
     "offer($self, sizehint, /)\n--\n\nThe scanner itself, to read into: its buffer is the free end of the buffer,\n"
     "its len() the bytes free and its slices views of them (what get_buffer() gives, without a view)."},
    {"buffer_updated", scanner_buffer_updated, METH_O,
     "buffer_updated($self, nbytes, /)\n--\n\n`nbytes` were written into the view get_buffer() gave."},
    {"feed", scanner_feed, METH_O, "feed($self, data, /)\n--\n\nCopy `data` into the buffer (at most what is free)."},
    {"take", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scanner_take)), METH_FASTCALL,
     "take($self, n=-1, /)\n--\n\nRemove and return up to `n` bytes not scanned yet (all when `n` < 0)."},
    {"route", scanner_route, METH_O,
     "route($self, nbytes, /)\n--\n\n`nbytes` arrived in the view get_buffer() gave: a lone whole packet goes\n"
     "straight to the handler while `ready`; everything else goes to the fallback, fallback(0)."},
    {"route_to", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scanner_route_to)), METH_FASTCALL,
     "route_to($self, fallback, protocol, /)\n--\n\nWhat route() hands every other read to, and the library's\n"
     "protocol whose `eof_sent` stops delivery."},
    {"deliver_to", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scanner_deliver_to)),
     METH_VARARGS | METH_KEYWORDS,
     "deliver_to($self, /, *, host_slot, host, handler, on_result, on_failure, packets=None, sizes=None,\n"
     "           slow_subcmd=-1, slow_handler=None)\n--\n\n"
     "Where route() delivers a lone packet: its `host_slot` set to `host`, counted in `packets` and `sizes`\n"
     "(by subcommand code) unless they are None or it is a `slow_subcmd` packet (then `slow_handler` gets it),\n"
     "then `handler(packet)`; a result other than None goes to on_result(result, packet), an Exception\n"
     "to on_failure(packet) while it is handled."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef scanner_getset[] = {
    {"ready", scanner_get_ready, scanner_set_ready, "Whether route() may deliver a lone packet itself.", nullptr},
    {"routed", scanner_get_routed, nullptr, "Packets route() delivered itself.", nullptr},
    {"pending", scanner_get_pending, nullptr, "Bytes received and not scanned yet.", nullptr},
    {"free", scanner_get_free, nullptr, "Bytes that fit in the buffer now (what get_buffer() or feed() can take).",
     nullptr},
    {"fragmented", scanner_get_fragmented, nullptr, "Whether a fragmented message has begun and not ended.", nullptr},
    {"raw", scanner_get_raw, nullptr, "Whether every byte is handed back (after an oversized frame).", nullptr},
    {"max_size", scanner_get_max_size, nullptr, "The largest frame payload decoded or waited for.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot scanner_slots[] = {
    // PyType_Slot holds a void*; the type copies the text.
    {Py_tp_doc, const_cast<char*>(msg::kScannerDoc)},  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    {Py_tp_new, reinterpret_cast<void*>(scanner_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scanner_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(scanner_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scanner_clear)},
    {Py_tp_methods, scanner_methods},
    {Py_tp_getset, scanner_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(scanner_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(scanner_releasebuffer)},
    {Py_mp_length, reinterpret_cast<void*>(scanner_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(scanner_subscript)},
    {0, nullptr},
};

PyType_Spec scanner_spec = {
    .name = "velnor._wire.FrameScanner",
    .basicsize = sizeof(Scanner),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = scanner_slots,
};

int exec_module(PyObject* module)
{
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &scanner_spec, nullptr));
    if (!type) {
        return -1;
    }
    if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) < 0) {
        return -1;
    }
    if (PyModule_AddIntConstant(module, "MAX_HEADER_SIZE", static_cast<long>(kMaxHeaderSize)) < 0) {
        return -1;
    }
    if (add_packet_splitter(module) < 0) {
        return -1;
    }
    return PyModule_AddIntConstant(module, "READ_SIZE", static_cast<long>(kReadSize));
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velnor._wire",
    .m_doc = msg::kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace velnor::wire

// CPython derives the name of the entry point from the module's, `_wire`.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
PyMODINIT_FUNC PyInit__wire(void) { return PyModuleDef_Init(&velnor::wire::module_def); }
