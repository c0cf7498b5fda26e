// The host classes and objects that the parameter usage pass tests against,
// resolved once when the module is loaded.
#include "passes/arg_usage/arg_usage.h"

namespace arg_usage {
namespace {

Host *instance = nullptr;

// A new reference to `module.name`, which must exist.
PyObject *required(const char *module, const char *name) {
    return tarn::import_object(module, name).release().ptr();
}

// A new reference to the class `module.name`, or null when the host lacks it.
PyObject *optional_class(nb::handle module, const char *name) {
    nb::object value = nb::steal(PyObject_GetAttrString(module.ptr(), name));
    if (!value.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }
    return PyType_Check(value.ptr()) ? value.release().ptr() : nullptr;
}

}  // namespace

void load_host() {
    if (instance) return;
    // Never freed: the handles live as long as the interpreter.
    Host *h = new Host();
    h->IRNode = required("tarn.ir", "IRNode");
    h->IRExpr = required("tarn.ir.expressions.base", "IRExpr");
    h->IRFunctionNode = required("tarn.ir", "IRFunctionNode");
    h->IRStmtBlock = required("tarn.ir", "IRStmtBlock");
    h->IRAssign = required("tarn.ir", "IRAssign");
    h->IRAugAssign = required("tarn.ir", "IRAugAssign");
    h->IRExprStmt = required("tarn.ir", "IRExprStmt");
    h->IRReturn = required("tarn.ir", "IRReturn");
    h->IRForEach = required("tarn.ir", "IRForEach");
    h->IRForRange = required("tarn.ir", "IRForRange");
    h->IRIf = required("tarn.ir", "IRIf");
    h->IRWhile = required("tarn.ir", "IRWhile");
    h->IRName = required("tarn.ir", "IRName");
    h->IRCall = required("tarn.ir", "IRCall");
    h->IRAttribute = required("tarn.ir", "IRAttribute");
    h->IRSubscript = required("tarn.ir.expressions", "IRSubscript");
    nb::object ir = nb::steal(PyImport_ImportModule("tarn.ir"));
    if (!ir.is_valid()) throw nb::python_error();
    h->IRAsyncForEach = optional_class(ir, "IRAsyncForEach");
    h->IRWithItem = optional_class(ir, "IRWithItem");
    h->IRNamedExpr = optional_class(ir, "IRNamedExpr");
    h->IRDelete = optional_class(ir, "IRDelete");
    h->BasePass = required("tarn.passes.base", "BasePass");
    nb::object stage = tarn::import_object("tarn.passes.base", "PassStage");
    h->POST_ANALYSIS = tarn::get(stage, nb::str("POST_ANALYSIS").ptr()).release().ptr();
    h->SymbolKind = required("tarn.types.symbol_meta", "SymbolKind");
    h->Mapping = required("collections.abc", "Mapping");
    h->symbol_kinds_kwnames = nb::make_tuple(nb::handle(names().symbol_kinds)).release().ptr();
    h->auto_text = nb::str("auto").release().ptr();
    h->one = nb::int_(1).release().ptr();
    instance = h;
}

const Host &host() { return *instance; }

}  // namespace arg_usage
