// The three notifications.  Each builds its text, looks its code up among the
// module globals, and awaits self._send_peer_binary_text(...) with it; the
// sender's result is returned unchanged.  What differs between them (the
// text maker, the code's global, the log name) is in each method's
// description.
#include "body.hpp"
#include "calls.hpp"
#include "coroutine.hpp"
#include "messages.hpp"
#include "packet.hpp"

namespace velnor {

namespace {

enum NotifyPoint : std::uint8_t { kStart = 0, kAfterSend = 1 };
// Slots: self, the first argument, source, then the local the text is bound to.
enum NotifySlot : int { kSelf = 0, kArg = 1, kSource = 2, kText = 3 };
static_assert(kText + 1 == kNotifySlots);

const NotifyDesc& notify_of(const Coroutine* c) noexcept { return *c->func->desc->notify; }
const MethodObjects& objects_of(const Coroutine* c) noexcept { return *c->func->desc->objects; }

// json.dumps, looked up now.
Ref json_dumps(PyObject* globals) noexcept
{
    Ref json = lookup_global(globals, rt.json);
    return json ? Ref::steal(PyObject_GetAttr(json.get(), rt.dumps)) : Ref();
}

// int(clock * 1000) under Python's rules.
Ref timestamp_ms(PyObject* clock) noexcept
{
    if (PyFloat_CheckExact(clock)) {
        // float * 1000 is a double multiplication; int() truncates toward zero
        // and refuses NaN and the infinities, as PyLong_FromDouble does.
        return Ref::steal(PyLong_FromDouble(PyFloat_AS_DOUBLE(clock) * 1000.0));
    }
    Ref product = Ref::steal(PyNumber_Multiply(clock, rt.int_1000));
    if (!product || PyLong_CheckExact(product.get())) {
        return product;
    }
    return Ref::steal(PyNumber_Long(product.get()));
}

// {"event": "delay_metric", "frame_count": frame_count, "timestamp_ms": ...},
// with the clock read once the first two members are in.
Ref delay_marker_dict(Coroutine* c) noexcept
{
    Ref marker = Ref::steal(PyDict_New());
    if (!marker || PyDict_SetItem(marker.get(), rt.key_event, objects_of(c).log_name) < 0 ||
        PyDict_SetItem(marker.get(), rt.key_frame_count, slots(c)[kArg]) < 0) {
        return {};
    }
    Ref clock_module = lookup_global(coro_globals(c), rt.time);
    if (!clock_module) {
        return {};
    }
    Ref clock = call_method(rt.time, clock_module.get());  // CAUTION: runs arbitrary Python code
    Ref ms = clock ? timestamp_ms(clock.get()) : Ref();
    if (!ms || PyDict_SetItem(marker.get(), rt.key_timestamp_ms, ms.get()) < 0) {
        return {};
    }
    return marker;
}

// A JSON text that a packet cannot carry whole is refused: cut, it would
// not be JSON any more.  0, or -1 with the ValueError.  What is not a str
// (a rebound `json` can return anything) or cannot be encoded is left to the
// sender, which reports it as a failed send.
int check_json_length(const Coroutine* c, PyObject* text) noexcept
{
    if (!PyUnicode_Check(text)) {
        return 0;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (!PyUnicode_IS_ASCII(text)) {
        const void* chars = PyUnicode_DATA(text);
        packet::Utf8Plan plan;
        switch (PyUnicode_KIND(text)) {
            case PyUnicode_1BYTE_KIND:
                plan = packet::plan_utf8(static_cast<const Py_UCS1*>(chars), length);
                break;
            case PyUnicode_2BYTE_KIND:
                plan = packet::plan_utf8(static_cast<const Py_UCS2*>(chars), length);
                break;
            default:
                plan = packet::plan_utf8(static_cast<const Py_UCS4*>(chars), length);
                break;
        }
        if (plan.surrogate) {
            return 0;
        }
        length = plan.total;
    }
    if (length <= packet::kMaxData) {
        return 0;
    }
    PyErr_Format(PyExc_ValueError, msg::kJsonTooLong, notify_of(c).log_name, length,
                 static_cast<Py_ssize_t>(packet::kMaxData));
    return -1;
}

}  // namespace

// ---- The texts -----------------------------------------------------------------

PyObject* custom_data_text(Coroutine* c) noexcept { return slots(c)[kArg]; }

PyObject* delay_metric_text(Coroutine* c) noexcept
{
    Ref dumps = json_dumps(coro_globals(c));
    Ref marker = dumps ? delay_marker_dict(c) : Ref();
    if (!marker) {
        return nullptr;
    }
    PyObject* args[] = {marker.get(), rt.separators};
    slots(c)[kText] = PyObject_Vectorcall(dumps.get(), args, 1, rt.kw_separators);  // CAUTION
    return slots(c)[kText];
}

PyObject* performance_stats_text(Coroutine* c) noexcept
{
    Ref dumps = json_dumps(coro_globals(c));
    if (!dumps) {
        return nullptr;
    }
    PyObject* args[] = {slots(c)[kArg], rt.separators, Py_True};
    slots(c)[kText] = PyObject_Vectorcall(dumps.get(), args, 1, rt.kw_separators_sort_keys);  // CAUTION
    return slots(c)[kText];
}

// ---- The body ------------------------------------------------------------------

// Resumed after its await, it finishes with the sender's outcome; on its
// first run (`sent` is null only when an exception was thrown in before it
// started) it makes its text and awaits
// self._send_peer_binary_text(<global code>, text, log_name, source).
Step notify_body(Coroutine* c, PyObject* sent) noexcept
{
    if (c->resume_point == kAfterSend) {
        return sent ? Step::ret(Ref::borrow(sent)) : Step::raise();
    }
    if (sent == nullptr) {
        return Step::raise();
    }
    const NotifyDesc& notify = notify_of(c);
    PyObject* text = notify.make_text(c);
    if (text == nullptr || (notify.json && check_json_length(c, text) < 0)) {
        return Step::raise();
    }
    const MethodObjects& objs = objects_of(c);
    Ref code = lookup_global(coro_globals(c), objs.subcmd_global);
    if (!code) {
        return Step::raise();
    }
    // CAUTION: the host's attribute lookup and call may run arbitrary code.
    Ref awaitable =
        call_method(rt.send_peer_binary_text, slots(c)[kSelf], code.get(), text, objs.log_name, slots(c)[kSource]);
    if (!awaitable) {
        return Step::raise();
    }
    c->resume_point = kAfterSend;
    return Step::await(std::move(awaitable));
}

}  // namespace velnor
