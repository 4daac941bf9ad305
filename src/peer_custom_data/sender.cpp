// _send_peer_binary_text: the connection gate, the framing of one packet,
// the awaited send and the four log lines.
#include "body.hpp"
#include "calls.hpp"
#include "coroutine.hpp"
#include "messages.hpp"
#include "packet.hpp"

namespace velnor {

namespace {

enum SenderPoint : std::uint8_t { kStart = 0, kAfterSend = 1 };
// The arguments, then the data length (an int, for the success line).
enum SenderSlot : int { kSelf = 0, kSubcmd = 1, kText = 2, kLogName = 3, kSource = 4, kLength = 5 };
static_assert(kLength + 1 == kSenderSlots);

// The UTF-8 data of a text, found without copying where possible: an exact
// ASCII str is used in place, an exact str of 1- or 2-byte code units is
// encoded straight into the packet, one with characters beyond the BMP by
// CPython's codec, and everything else goes through its own encode().
struct Data {
    const char* bytes = nullptr;  // the data, when it already exists as bytes
    Ref owner;                    // keeps `bytes` alive when encode() made them
    int kind = 0;                 // a str kind to encode from, else 0
    const void* chars = nullptr;
    packet::Utf8Plan plan;
    Py_ssize_t full = 0;  // length before the cut
    Py_ssize_t len = 0;   // length sent
};

// text.encode("utf-8"), in effect.  0, or -1 with an exception.
int encode_text(PyObject* text, Data& d) noexcept
{
    if (PyUnicode_CheckExact(text)) {
        if (PyUnicode_IS_ASCII(text)) {
            d.bytes = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
            d.full = PyUnicode_GET_LENGTH(text);
            return 0;
        }
        if (PyUnicode_KIND(text) == PyUnicode_4BYTE_KIND) {
            // Text beyond the BMP (emoji): CPython's own encoder and one copy
            // beat writing it here, cut or not (bench: emoji workloads).
            d.owner = Ref::steal(PyUnicode_AsUTF8String(text));
            if (!d.owner) {
                return -1;
            }
            d.bytes = PyBytes_AS_STRING(d.owner.get());
            d.full = PyBytes_GET_SIZE(d.owner.get());
            return 0;
        }
        d.kind = PyUnicode_KIND(text);
        d.chars = PyUnicode_DATA(text);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        d.plan = d.kind == PyUnicode_1BYTE_KIND ? packet::plan_utf8(static_cast<const Py_UCS1*>(d.chars), n)
                                                : packet::plan_utf8(static_cast<const Py_UCS2*>(d.chars), n);
        if (!d.plan.surrogate) {
            d.full = d.plan.total;
            return 0;
        }
        // Let the codec raise its own UnicodeEncodeError.
        d.kind = 0;
        d.owner = Ref::steal(PyUnicode_AsUTF8String(text));
    }
    else {
        d.owner = call_method(rt.encode, text, rt.utf_8);  // CAUTION: runs arbitrary Python code
        if (d.owner && !PyBytes_Check(d.owner.get())) {
            d.owner = Ref::steal(PyBytes_FromObject(d.owner.get()));
        }
    }
    if (!d.owner) {
        return -1;
    }
    d.bytes = PyBytes_AS_STRING(d.owner.get());
    d.full = PyBytes_GET_SIZE(d.owner.get());
    return 0;
}

void cut(Data& d) noexcept
{
    if (d.full <= packet::kMaxData) {
        d.len = d.full;
        return;
    }
    d.len = d.kind != 0 ? d.plan.cut_bytes : packet::utf8_cut(d.bytes);
}

// bytes([subcmd])[0], with the same errors.  The byte, or -1 with an exception.
int subcmd_byte(PyObject* subcmd) noexcept
{
    const Py_ssize_t value = PyNumber_AsSsize_t(subcmd, nullptr);  // CAUTION: may call __index__
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (value < 0 || value > 255) {
        PyErr_SetString(PyExc_ValueError, msg::kByteRange);
        return -1;
    }
    return static_cast<int>(value);
}

Ref build_packet(int subcmd, const Data& d) noexcept
{
    Ref result = Ref::steal(PyBytes_FromStringAndSize(nullptr, packet::kOverhead + d.len));
    if (!result) {
        return {};
    }
    char* out = packet::write_prefix(PyBytes_AS_STRING(result.get()), static_cast<unsigned char>(subcmd), d.len);
    switch (d.kind) {
        case 0:
            std::memcpy(out, d.bytes, static_cast<size_t>(d.len));
            break;
        case PyUnicode_1BYTE_KIND:
            packet::write_utf8(static_cast<const Py_UCS1*>(d.chars), d.plan.cut_chars, out);
            break;
        default:  // PyUnicode_2BYTE_KIND; wider text went through the codec
            packet::write_utf8(static_cast<const Py_UCS2*>(d.chars), d.plan.cut_chars, out);
            break;
    }
    return result;
}

// The protected region up to the send: encode, cut, frame, and call
// websocket.send(packet).  Returns what send returned, or null with the
// exception set.
Ref frame_and_send(Coroutine* c) noexcept
{
    PyObject* globals = coro_globals(c);
    // Held here: the packet is built from the text's own buffer.
    Ref text = Ref::borrow(slots(c)[kText]);
    Data d;
    if (encode_text(text.get(), d) < 0) {
        return {};
    }
    if (d.full > packet::kMaxData &&
        log_line(globals, rt.warning, rt.fmt_truncating, slots(c)[kLogName]) < 0) {  // CAUTION: arbitrary code
        return {};
    }
    cut(d);
    const int subcmd = subcmd_byte(slots(c)[kSubcmd]);
    if (subcmd < 0) {
        return {};
    }
    Ref pkt = build_packet(subcmd, d);
    if (!pkt) {
        return {};
    }
    PyObject* length = PyLong_FromSsize_t(d.len);
    if (length == nullptr) {
        return {};
    }
    Py_XSETREF(slots(c)[kLength], length);
    // A fresh read: the object the gate tested is not kept.
    Ref websocket = Ref::steal(PyObject_GetAttr(slots(c)[kSelf], rt.websocket));
    if (!websocket) {
        return {};
    }
    return call_method(rt.send, websocket.get(), pkt.get());  // CAUTION: runs arbitrary Python code
}

// The `except Exception as e` handler: the error line and False.  Anything
// that is not an Exception, or a failure of the error line itself, leaves
// the coroutine.
Step handle_failure(Coroutine* c) noexcept
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return Step::raise();
    }
    PyObject* globals = coro_globals(c);
    add_traceback(c->func->desc->objects->tb_call, globals);
    Ref e = Ref::steal(PyErr_GetRaisedException());
    int logged = 0;
    {
        HandlingException handling(e.get());
        logged = log_line(globals, rt.error, rt.fmt_failed, slots(c)[kLogName], e.get());  // CAUTION
    }
    if (logged < 0) {
        return Step::raise();
    }
    return Step::ret(Ref::borrow(Py_False));
}

// Truth of getattr(obj, name): 1, 0, or -1 with an exception.
int attribute_truth(PyObject* obj, PyObject* name) noexcept
{
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));  // CAUTION: properties run arbitrary code
    return value ? PyObject_IsTrue(value.get()) : -1;
}

}  // namespace

Step send_binary_text_body(Coroutine* c, PyObject* sent) noexcept
{
    PyObject* globals = coro_globals(c);
    switch (c->resume_point) {
        case kStart: {
            if (sent == nullptr) {
                return Step::raise();
            }
            // The connection gate, outside the protected region.
            int up = attribute_truth(slots(c)[kSelf], rt.is_connected);
            if (up > 0) {
                up = attribute_truth(slots(c)[kSelf], rt.websocket);
            }
            if (up < 0) {
                return Step::raise();
            }
            if (up == 0) {
                if (log_line(globals, rt.debug, rt.fmt_skipped, slots(c)[kLogName]) < 0) {
                    return Step::raise();
                }
                return Step::ret(Ref::borrow(Py_False));
            }
            Ref awaitable = frame_and_send(c);
            if (!awaitable) {
                return handle_failure(c);
            }
            c->resume_point = kAfterSend;
            return Step::await(std::move(awaitable));
        }
        case kAfterSend: {
            if (sent == nullptr) {
                return handle_failure(c);
            }
            if (log_line(globals, rt.info, rt.fmt_sent, slots(c)[kLogName], slots(c)[kSource], slots(c)[kLength]) < 0) {
                return handle_failure(c);
            }
            return Step::ret(Ref::borrow(Py_True));
        }
    }
    Py_UNREACHABLE();
}

}  // namespace velnor
