// velnor._wire.PacketSplitter: the packets of a worker's report, made in one pass.
//
// A fleet's parent (velnor.workers) reads each PACKETS record of a
// worker's report frame: packets of one connection back to back, each its
// subcommand code (1 byte), the length of its data (2 bytes, big-endian)
// and the data.  split() makes up to `count` packet objects from `body` at
// `offset`, each with the connection's host name, and says where it
// stopped; the parent then calls the handler with each.  It is the one
// step of the parent that runs once per packet and needs no Python code.
//
// Packets are made as the frame scanner makes them: with the type's
// tp_alloc, their slots stored through the member descriptors given to the
// constructor.  No Python code runs inside split(): it allocates ints,
// bytes and the objects, and CPython 3.12 collects garbage at its next
// eval-breaker check, not inside an allocation.  Ownership: see refs.hpp.
#include "report.hpp"
#include "refs.hpp"

#include <cstdint>

namespace velnor::wire {
namespace {

// Every text a user can see, written once.
namespace msg {
inline constexpr const char* kSplitterDoc =
    "PacketSplitter(packet_type, subcmd, data, host)\n--\n\n"
    "Makes the packets of a worker's report: each (subcommand, data length, data) record\n"
    "becomes a packet_type object whose three slots are set through the member descriptors given.";
inline constexpr const char* kNotAType = "packet_type must be a type, not %.200s";
inline constexpr const char* kNotASlot = "%s must be a slot of packet_type (a member descriptor), not %.200s";
inline constexpr const char* kArgs = "split() takes 4 arguments (body, offset, count, host), %zd given";
inline constexpr const char* kBody = "split() body must be bytes, not %.200s";
inline constexpr const char* kHost = "split() host must be str, not %.200s";
inline constexpr const char* kOffset = "split() offset %zd is outside the body of %zd bytes";
inline constexpr const char* kCount = "split() count must be 0 or more, not %zd";
inline constexpr const char* kCutHead = "packet cut short at byte %zd";
inline constexpr const char* kCutData = "packet of %zd bytes cut short at byte %zd";
inline constexpr const char* kCleared = "the packet splitter was cleared by the garbage collector";
}  // namespace msg

constexpr Py_ssize_t kItemHead = 3;  // subcommand code, data length

struct Splitter {
    PyObject_HEAD
    PyObject* packet_type;  // strong; null once cleared
    PyObject* subcmd_slot;  // strong: member descriptors of packet_type
    PyObject* data_slot;
    PyObject* host_slot;
    bool untrack;  // packets hold the three slots and nothing else
};

Splitter* as_splitter(PyObject* self) { return reinterpret_cast<Splitter*>(self); }

int check_slot(PyObject* slot, PyObject* type, const char* what)
{
    if (!Py_IS_TYPE(slot, &PyMemberDescr_Type) || reinterpret_cast<PyObject*>(PyDescr_TYPE(slot)) != type) {
        PyErr_Format(PyExc_TypeError, msg::kNotASlot, what, Py_TYPE(slot)->tp_name);
        return -1;
    }
    return 0;
}

// Stores `value` (a new reference, or null) into `packet` through `slot`; -1 on failure.
int store(PyObject* slot, PyObject* packet, PyObject* value)
{
    Ref owned = Ref::steal(value);
    if (!owned) {
        return -1;
    }
    // A member descriptor: a plain store into the slot, no Python code.
    return Py_TYPE(slot)->tp_descr_set(slot, packet, owned.get());
}

// The arguments of split(), checked.
struct SplitArgs {
    PyObject* body;  // borrowed from the caller's argument array, exact bytes
    PyObject* host;  // borrowed, a str
    Py_ssize_t offset;
    Py_ssize_t count;
};

// Reads split()'s arguments into `out`: 0, or -1 with an exception set.
int parse_split_args(PyObject* const* args, Py_ssize_t nargs, SplitArgs& out)
{
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, msg::kArgs, nargs);
        return -1;
    }
    out.body = args[0];
    out.host = args[3];
    if (!PyBytes_CheckExact(out.body)) {
        PyErr_Format(PyExc_TypeError, msg::kBody, Py_TYPE(out.body)->tp_name);
        return -1;
    }
    if (!PyUnicode_Check(out.host)) {
        PyErr_Format(PyExc_TypeError, msg::kHost, Py_TYPE(out.host)->tp_name);
        return -1;
    }
    // CAUTION: __index__ of an object that is not an int may run Python code;
    // body and host are held by the caller's argument array meanwhile.
    out.offset = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
    if (out.offset == -1 && PyErr_Occurred()) {
        return -1;
    }
    out.count = PyNumber_AsSsize_t(args[2], PyExc_OverflowError);
    if (out.count == -1 && PyErr_Occurred()) {
        return -1;
    }
    const Py_ssize_t size = PyBytes_GET_SIZE(out.body);
    if (out.offset < 0 || out.offset > size) {
        PyErr_Format(PyExc_ValueError, msg::kOffset, out.offset, size);
        return -1;
    }
    if (out.count < 0) {
        PyErr_Format(PyExc_ValueError, msg::kCount, out.count);
        return -1;
    }
    return 0;
}

// The slots a packet is made with, held strongly for the length of one split().
struct Slots {
    Ref type;
    Ref subcmd;
    Ref data;
    Ref host;
    bool untrack;
};

// One packet object: new reference, or null.
PyObject* make_packet(const Slots& slots, std::uint8_t subcmd, const std::uint8_t* data, Py_ssize_t length,
                      PyObject* host)
{
    auto* tp = reinterpret_cast<PyTypeObject*>(slots.type.get());
    Ref packet = Ref::steal(tp->tp_alloc(tp, 0));
    if (!packet) {
        return nullptr;
    }
    if (store(slots.subcmd.get(), packet.get(), PyLong_FromLong(subcmd)) < 0 ||
        store(slots.data.get(), packet.get(), PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), length)) <
            0 ||
        store(slots.host.get(), packet.get(), Py_NewRef(host)) < 0) {
        return nullptr;
    }
    // An int, a bytes and a str object cannot be part of a cycle, so when
    // they are all the packet holds the collector need not look at it (and
    // a report's thousands of packets do not set it off).
    if (slots.untrack && PyObject_GC_IsTracked(packet.get())) {
        PyObject_GC_UnTrack(packet.get());
    }
    return packet.release();
}

// split(body, offset, count, host) -> (packets, offset after them).
// Raises ValueError when a packet does not fit in the body.
PyObject* splitter_split(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    Splitter* s = as_splitter(self);
    SplitArgs a{};
    if (parse_split_args(args, nargs, a) < 0) {
        return nullptr;
    }
    if (s->packet_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, msg::kCleared);
        return nullptr;
    }
    const Slots slots{Ref::borrow(s->packet_type), Ref::borrow(s->subcmd_slot), Ref::borrow(s->data_slot),
                      Ref::borrow(s->host_slot), s->untrack};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a.body));
    const Py_ssize_t size = PyBytes_GET_SIZE(a.body);
    // At most one packet per 3 bytes left: a huge count allocates nothing more.
    const Py_ssize_t most = (size - a.offset) / kItemHead;
    Ref packets = Ref::steal(PyList_New(0));
    if (!packets) {
        return nullptr;
    }
    Py_ssize_t offset = a.offset;
    for (Py_ssize_t i = 0; i < a.count && i <= most; ++i) {
        if (size - offset < kItemHead) {
            PyErr_Format(PyExc_ValueError, msg::kCutHead, offset);
            return nullptr;
        }
        const Py_ssize_t length = (Py_ssize_t{bytes[offset + 1]} << 8) | bytes[offset + 2];
        const Py_ssize_t data_at = offset + kItemHead;
        if (size - data_at < length) {
            PyErr_Format(PyExc_ValueError, msg::kCutData, length, data_at);
            return nullptr;
        }
        Ref packet = Ref::steal(make_packet(slots, bytes[offset], bytes + data_at, length, a.host));
        if (!packet || PyList_Append(packets.get(), packet.get()) < 0) {
            return nullptr;
        }
        offset = data_at + length;
    }
    if (PyList_GET_SIZE(packets.get()) < a.count) {  // more packets announced than bytes could hold
        PyErr_Format(PyExc_ValueError, msg::kCutHead, offset);
        return nullptr;
    }
    return Py_BuildValue("(On)", packets.get(), offset);
}

PyObject* splitter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    // PyArg_ParseTupleAndKeywords takes char*[]: the names live in arrays of their own.
    static char kw_packet_type[] = "packet_type";
    static char kw_subcmd[] = "subcmd";
    static char kw_data[] = "data";
    static char kw_host[] = "host";
    static char* keywords[] = {kw_packet_type, kw_subcmd, kw_data, kw_host, nullptr};
    PyObject* packet_type = nullptr;
    PyObject* subcmd_slot = nullptr;
    PyObject* data_slot = nullptr;
    PyObject* host_slot = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:PacketSplitter", keywords, &packet_type, &subcmd_slot,
                                     &data_slot, &host_slot)) {
        return nullptr;
    }
    if (!PyType_Check(packet_type)) {
        PyErr_Format(PyExc_TypeError, msg::kNotAType, Py_TYPE(packet_type)->tp_name);
        return nullptr;
    }
    if (check_slot(subcmd_slot, packet_type, "subcmd") < 0 || check_slot(data_slot, packet_type, "data") < 0 ||
        check_slot(host_slot, packet_type, "host") < 0) {
        return nullptr;
    }
    auto* s = reinterpret_cast<Splitter*>(type->tp_alloc(type, 0));
    if (s == nullptr) {
        return nullptr;
    }
    s->packet_type = Py_NewRef(packet_type);
    s->subcmd_slot = Py_NewRef(subcmd_slot);
    s->data_slot = Py_NewRef(data_slot);
    s->host_slot = Py_NewRef(host_slot);
    const auto* tp = reinterpret_cast<PyTypeObject*>(packet_type);
    s->untrack =
        tp->tp_dictoffset == 0 && tp->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyObject) + 3 * sizeof(PyObject*));
    return reinterpret_cast<PyObject*>(s);
}

int splitter_traverse(PyObject* self, visitproc visit, void* arg)
{
    Splitter* s = as_splitter(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->packet_type);
    Py_VISIT(s->subcmd_slot);
    Py_VISIT(s->data_slot);
    Py_VISIT(s->host_slot);
    return 0;
}

// Breaks cycles; split() then says the splitter was cleared.
int splitter_clear(PyObject* self)
{
    Splitter* s = as_splitter(self);
    Py_CLEAR(s->packet_type);
    Py_CLEAR(s->subcmd_slot);
    Py_CLEAR(s->data_slot);
    Py_CLEAR(s->host_slot);
    return 0;
}

void splitter_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    splitter_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef splitter_methods[] = {
    {"split", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(splitter_split)), METH_FASTCALL,
     "split($self, body, offset, count, host, /)\n--\n\n"
     "The `count` packets of `body` from `offset` on, each with `host`, and the offset after them;\n"
     "ValueError when one does not fit."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot splitter_slots[] = {
    // PyType_Slot holds a void*; the type copies the text.
    {Py_tp_doc, const_cast<char*>(msg::kSplitterDoc)},  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    {Py_tp_new, reinterpret_cast<void*>(splitter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(splitter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(splitter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(splitter_clear)},
    {Py_tp_methods, splitter_methods},
    {0, nullptr},
};

PyType_Spec splitter_spec = {
    .name = "velnor._wire.PacketSplitter",
    .basicsize = sizeof(Splitter),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = splitter_slots,
};

}  // namespace

int add_packet_splitter(PyObject* module)
{
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &splitter_spec, nullptr));
    if (!type) {
        return -1;
    }
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get()));
}

}  // namespace velnor::wire
