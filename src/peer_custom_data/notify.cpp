// The three notifications.  Each builds its text, looks its code up among the
// module globals, and awaits self._send_peer_binary_text(...) with it; the
// sender's result is returned unchanged.
#include "bodies.hpp"

namespace velnor {

namespace {

enum NotifyPoint : std::uint8_t { kStart = 0, kAfterSend = 1 };
// Slots: self, the first argument, source, then the local the text is bound to.
enum NotifySlot : int { kSelf = 0, kArg = 1, kSource = 2, kText = 3 };
static_assert(kText + 1 == kNotifySlots);

// self._send_peer_binary_text(<global code_name>, text, log_name, source), to
// be awaited.  `text` is borrowed.
Step await_sender(Coroutine* c, PyObject* code_name, PyObject* text, PyObject* log_name) noexcept
{
    Ref code = lookup_global(coro_globals(c), code_name);
    if (!code) {
        return Step::raise();
    }
    // CAUTION: the host's attribute lookup and call may run arbitrary code.
    Ref awaitable = call_method(rt.send_peer_binary_text, c->fast[kSelf], code.get(), text, log_name, c->fast[kSource]);
    if (!awaitable) {
        return Step::raise();
    }
    c->resume_point = kAfterSend;
    return Step::await(std::move(awaitable));
}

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
    if (!marker || PyDict_SetItem(marker.get(), rt.key_event, rt.log_delay_metric) < 0 ||
        PyDict_SetItem(marker.get(), rt.key_frame_count, c->fast[kArg]) < 0) {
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

// The texts the bodies send: borrowed (a JSON text is kept in the text
// slot), or null with an exception set.

PyObject* custom_data_text(Coroutine* c) noexcept { return c->fast[kArg]; }

PyObject* delay_metric_text(Coroutine* c) noexcept
{
    Ref dumps = json_dumps(coro_globals(c));
    Ref marker = dumps ? delay_marker_dict(c) : Ref();
    if (!marker) {
        return nullptr;
    }
    PyObject* args[] = {marker.get(), rt.separators};
    c->fast[kText] = PyObject_Vectorcall(dumps.get(), args, 1, rt.kw_separators);  // CAUTION
    return c->fast[kText];
}

PyObject* performance_stats_text(Coroutine* c) noexcept
{
    Ref dumps = json_dumps(coro_globals(c));
    if (!dumps) {
        return nullptr;
    }
    PyObject* args[] = {c->fast[kArg], rt.separators, Py_True};
    c->fast[kText] = PyObject_Vectorcall(dumps.get(), args, 1, rt.kw_separators_sort_keys);  // CAUTION
    return c->fast[kText];
}

// The one shape of the three bodies: resumed after its await, it finishes
// with the sender's outcome; on its first run (`sent` is null only when an
// exception was thrown in before it started) it makes its text and awaits
// the sender with it.
Step notify_body(Coroutine* c, PyObject* sent, PyObject* (*make_text)(Coroutine*) noexcept, PyObject* code_name,
                 PyObject* log_name) noexcept
{
    if (c->resume_point == kAfterSend) {
        return sent ? Step::ret(Ref::borrow(sent)) : Step::raise();
    }
    if (sent == nullptr) {
        return Step::raise();
    }
    PyObject* text = make_text(c);
    if (text == nullptr) {
        return Step::raise();
    }
    return await_sender(c, code_name, text, log_name);
}

}  // namespace

Step custom_data_body(Coroutine* c, PyObject* sent) noexcept
{
    return notify_body(c, sent, custom_data_text, rt.subcmd_custom_data, rt.log_custom_data);
}

Step delay_metric_body(Coroutine* c, PyObject* sent) noexcept
{
    return notify_body(c, sent, delay_metric_text, rt.subcmd_delay_metric, rt.log_delay_metric);
}

Step performance_stats_body(Coroutine* c, PyObject* sent) noexcept
{
    return notify_body(c, sent, performance_stats_text, rt.subcmd_performance_stats, rt.log_performance_stats);
}

}  // namespace velnor
