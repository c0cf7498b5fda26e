// The host names that the C++ type mapping pass binds when it is loaded, and
// the helpers over them that every step shares.
#include "passes/cpp_mapping/cpp_mapping.h"

namespace cpp_mapping {
namespace {

// Null until load_host() stores the first bound Host. host() reads it without a test, so
// load_host() has to finish before any step or helper runs; the module's init function calls it
// first for that reason.
Host *instance = nullptr;

// Gives a new reference, which make_host() stores in the Host and never releases. A missing
// attribute leaves a Python error pending, and the throw carries it to the caller.
PyObject *member_of(PyObject *obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj, name);
    if (!value) throw nb::python_error();
    return value;
}

// The order of the fields matters: member_of() reads PassStage and TypeKind, and the type lookup
// near the end reads IRNode, so those three must be filled before the lines that use them.
Host *make_host() {
    Host *h = new Host();  // never freed: the handles live as long as the interpreter
    h->IRNode = tarn::keep_class("tarn.ir", "IRNode");
    h->IRModule = tarn::keep_class("tarn.ir", "IRModule");
    h->IRFunctionNode = tarn::keep_class("tarn.ir", "IRFunctionNode");
    h->IRMethodNode = tarn::keep_class("tarn.ir.declarations.method", "IRMethodNode");
    h->IRAssign = tarn::keep_class("tarn.ir.statements.assignment", "IRAssign");
    h->IRReturn = tarn::keep_class("tarn.ir.statements", "IRReturn");
    h->IRLambda = tarn::keep_class("tarn.ir.expressions.lambda_expr", "IRLambda");
    h->IRCall = tarn::keep_class("tarn.ir.expressions", "IRCall");
    h->IRConditional = tarn::keep_class("tarn.ir.expressions", "IRConditional");
    h->IRName = tarn::keep_class("tarn.ir.expressions", "IRName");
    h->IRBinOp = tarn::keep_class("tarn.ir.expressions", "IRBinOp");
    h->IRSubscript = tarn::keep_class("tarn.ir.expressions", "IRSubscript");
    h->IRList = tarn::keep_class("tarn.ir.expressions", "IRList");
    h->IRDict = tarn::keep_class("tarn.ir.expressions", "IRDict");
    h->IRSet = tarn::keep_class("tarn.ir.expressions", "IRSet");
    h->IRTuple = tarn::keep_class("tarn.ir.expressions", "IRTuple");
    nb::object expressions = nb::steal(PyImport_ImportModule("tarn.ir.expressions"));
    if (!expressions.is_valid()) throw nb::python_error();
    // An optional class can come out null, which is why is_slice_index() tests IRSlice before
    // using it. A new use of one of these fields has to allow for that.
    h->IRSlice = tarn::keep_optional_class(expressions, "IRSlice");
    h->IRStarred = tarn::keep_optional_class(expressions, "IRStarred");
    h->IRNamedExpr = tarn::keep_optional_class(expressions, "IRNamedExpr");
    h->IRComprehension = tarn::keep_optional_class(expressions, "IRComprehension");
    h->IRGeneratorExp = tarn::keep_optional_class(expressions, "IRGeneratorExp");
    h->IRKeyword = tarn::keep_optional_class(expressions, "IRKeyword");
    h->IRAttribute = tarn::keep_optional_class(expressions, "IRAttribute");
    h->IRAwait = tarn::keep_optional_class(expressions, "IRAwait");
    h->IRYield = tarn::keep_optional_class(expressions, "IRYield");
    h->IRYieldFrom = tarn::keep_optional_class(expressions, "IRYieldFrom");
    nb::object ir = nb::steal(PyImport_ImportModule("tarn.ir"));
    if (!ir.is_valid()) throw nb::python_error();
    h->IRParameter = tarn::keep_optional_class(ir, "IRParameter");
    h->IRNonlocal = tarn::keep_optional_class(ir, "IRNonlocal");
    h->IRGlobal = tarn::keep_optional_class(ir, "IRGlobal");
    h->IRClassNode = tarn::keep_optional_class(ir, "IRClassNode");
    h->IRAugAssign = tarn::keep_optional_class(ir, "IRAugAssign");
    h->IRForEach = tarn::keep_optional_class(ir, "IRForEach");
    h->IRForRange = tarn::keep_optional_class(ir, "IRForRange");
    h->IRAsyncForEach = tarn::keep_optional_class(ir, "IRAsyncForEach");
    h->IRWithItem = tarn::keep_optional_class(ir, "IRWithItem");
    h->TypeInfo = tarn::keep_object("tarn.types.symbol_meta", "TypeInfo");
    h->TypeKind = tarn::keep_object("tarn.types.symbol_meta", "TypeKind");
    h->BasePass = tarn::keep_class("tarn.passes.base", "BasePass");
    h->PassStage = tarn::keep_object("tarn.passes.base", "PassStage");
    h->PassContext = tarn::keep_object("tarn.passes.base", "PassContext");
    h->get_type_includes = tarn::keep_object("tarn.types.type_system", "get_type_includes");
    h->get_cpp_type = tarn::keep_object("tarn.types.type_system", "get_cpp_type");
    // The members are read once per Host, so after a reload of their module only a newly made Host
    // holds the new ones.
    h->POST_ANALYSIS = member_of(h->PassStage, "POST_ANALYSIS");
    h->ANY = member_of(h->TypeKind, "ANY");
    h->CALLABLE = member_of(h->TypeKind, "CALLABLE");
    h->FUNCTION = member_of(h->TypeKind, "FUNCTION");
    h->GENERIC = member_of(h->TypeKind, "GENERIC");
    h->NONE = member_of(h->TypeKind, "NONE");
    h->PROTOCOL = member_of(h->TypeKind, "PROTOCOL");
    h->TYPE_PARAM = member_of(h->TypeKind, "TYPE_PARAM");
    // release() hands the tuple's reference to the Host; without it the tuple would be freed at
    // the end of this statement.
    h->replace_kwnames = nb::make_tuple(nb::handle(names().replace_existing)).release().ptr();
    // Finds the reader along the class's base order without running any descriptor, so ext_get()
    // can compare the result by identity with what it finds on a node's class.
    h->base_get_extension_param =
        _PyType_Lookup(reinterpret_cast<PyTypeObject *>(h->IRNode), names().get_extension_param);
    // The lookup gives a borrowed reference, so the Host takes its own. The X form admits null:
    // ext_get() then finds no match and calls the method on every read.
    Py_XINCREF(h->base_get_extension_param);
    texts();
    return h;
}

}  // namespace

// Binds on first use, and again when the host has reloaded a module the
// handles came from. Replaced bindings are never freed: a run under way may
// still use them.
void load_host() {
    // Held by a pointer that is not deleted, so no destructor touches Python handles at process
    // exit.
    static tarn::HostBinding *binding = new tarn::HostBinding();
    // The null test comes first, so changed() is asked only once a Host is bound. The assignment
    // happens after bind() returns: if binding throws, the earlier Host stays in use.
    if (!instance || binding->changed()) instance = binding->bind(make_host);
}

// A step that keeps this reference goes on with the Host it started with, even if load_host()
// switches to another one meanwhile.
const Host &host() { return *instance; }

// The result can be falsy; process_iter_call_type() and convert_loop_var_types() test for that
// before they build a type text from it.
nb::object cpp_type_of(nb::handle type_info, nb::handle node) {
    return call(host().get_cpp_type, type_info, node);
}

// Reads the dict directly when the node's class inherits the reader from IRNode, and calls the
// method otherwise. For an inherited reader and a dict without `key`, the caller gets `fallback`
// itself; a class with its own reader has that one called. A key stored with None gives None, not
// `fallback`.
nb::object ext_get(nb::handle node, nb::handle key, nb::handle fallback) {
    PyObject *reader = _PyType_Lookup(Py_TYPE(node.ptr()), names().get_extension_param);
    if (reader && reader == host().base_get_extension_param) {
        nb::object store = tarn::probe_raw(node, names().extension_params);
        // Only an exact dict is read in place, since a subclass may define its own lookup.
        if (store.is_valid() && PyDict_CheckExact(store.ptr())) {
            PyObject *value = PyDict_GetItemWithError(store.ptr(), key.ptr());
            if (value) return nb::borrow(value);
            // A null from the lookup means either a missing key or a failed hash or comparison;
            // only the pending error tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::borrow(fallback);
        }
    }
    // With None as fallback the key is passed alone, so the reader's own default applies.
    if (fallback.is_none()) return tarn::call_method(node, names().get_extension_param, key);
    return call_method2(node, names().get_extension_param, key, fallback);
}

// The choice rests on whether the key is there, not on its value: a key stored with None still
// takes the replacing path.
void ext_set_fresh(nb::handle node, PyObject *key, nb::handle value) {
    nb::object store = tarn::get(node, names().extension_params);
    if (contains(store, key))
        ext_replace(node, key, value);
    else
        ext_set(node, key, value);
}

}  // namespace cpp_mapping
