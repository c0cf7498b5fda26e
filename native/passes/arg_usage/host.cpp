// The host classes and objects that the parameter usage pass tests against,
// resolved once when the module is loaded.
#include "passes/arg_usage/arg_usage.h"

namespace arg_usage {
namespace {

// Stays null until load_host() has succeeded once. host() dereferences it without a test, so
// nothing may call host() before that.
Host *instance = nullptr;

Host *make_host() {
    // Never freed: the handles live as long as the interpreter.
    Host *h = new Host();
    h->IRNode = tarn::keep_class("tarn.ir", "IRNode");
    h->IRExpr = tarn::keep_class("tarn.ir.expressions.base", "IRExpr");
    h->IRFunctionNode = tarn::keep_class("tarn.ir", "IRFunctionNode");
    h->IRStmtBlock = tarn::keep_class("tarn.ir", "IRStmtBlock");
    h->IRAssign = tarn::keep_class("tarn.ir", "IRAssign");
    h->IRAugAssign = tarn::keep_class("tarn.ir", "IRAugAssign");
    h->IRExprStmt = tarn::keep_class("tarn.ir", "IRExprStmt");
    h->IRReturn = tarn::keep_class("tarn.ir", "IRReturn");
    h->IRForEach = tarn::keep_class("tarn.ir", "IRForEach");
    h->IRForRange = tarn::keep_class("tarn.ir", "IRForRange");
    h->IRIf = tarn::keep_class("tarn.ir", "IRIf");
    h->IRWhile = tarn::keep_class("tarn.ir", "IRWhile");
    h->IRName = tarn::keep_class("tarn.ir", "IRName");
    h->IRCall = tarn::keep_class("tarn.ir", "IRCall");
    h->IRAttribute = tarn::keep_class("tarn.ir", "IRAttribute");
    h->IRSubscript = tarn::keep_class("tarn.ir.expressions", "IRSubscript");
    // One reference to the module serves all the optional lookups below. PyImport_ImportModule
    // returns null with the Python error already set, so a failed import is rethrown as it is.
    nb::object ir = nb::steal(PyImport_ImportModule("tarn.ir"));
    if (!ir.is_valid()) throw nb::python_error();
    h->IRAsyncForEach = tarn::keep_optional_class(ir, "IRAsyncForEach");
    h->IRWithItem = tarn::keep_optional_class(ir, "IRWithItem");
    h->IRNamedExpr = tarn::keep_optional_class(ir, "IRNamedExpr");
    h->IRDelete = tarn::keep_optional_class(ir, "IRDelete");
    h->IRConditional = tarn::keep_optional_class(ir, "IRConditional");
    h->IRBoolOp = tarn::keep_optional_class(ir, "IRBoolOp");
    h->IRStarred = tarn::keep_optional_class(ir, "IRStarred");
    h->IRComprehension = tarn::keep_optional_class(ir, "IRComprehension");
    h->IRList = tarn::keep_optional_class(ir, "IRList");
    h->IRTuple = tarn::keep_optional_class(ir, "IRTuple");
    h->IRSet = tarn::keep_optional_class(ir, "IRSet");
    h->IRDict = tarn::keep_optional_class(ir, "IRDict");
    h->IRListComp = tarn::keep_optional_class(ir, "IRListComp");
    h->IRSetComp = tarn::keep_optional_class(ir, "IRSetComp");
    h->IRDictComp = tarn::keep_optional_class(ir, "IRDictComp");
    h->IRGeneratorExp = tarn::keep_optional_class(ir, "IRGeneratorExp");
    h->IRConstant = tarn::keep_optional_class(ir, "IRConstant");
    h->IRAlias = tarn::keep_optional_class(ir, "IRAlias");
    h->BasePass = tarn::keep_object("tarn.passes.base", "BasePass");
    nb::object stage = tarn::import_object("tarn.passes.base", "PassStage");
    // release() gives up ownership without dropping the reference. Without it the temporary would
    // release the object at the end of the statement and the stored raw pointer could dangle; the
    // same holds for the four release() calls below.
    h->POST_ANALYSIS = tarn::get(stage, nb::str("POST_ANALYSIS").ptr()).release().ptr();
    h->SymbolKind = tarn::keep_object("tarn.types.symbol_meta", "SymbolKind");
    h->Mapping = tarn::keep_object("collections.abc", "Mapping");
    // A vectorcall takes its keyword names as a tuple and matches them with the last values of the
    // argument array. template_param_pass_by() passes this one, so no tuple is built per lookup.
    h->symbol_kinds_kwnames = nb::make_tuple(nb::handle(names().symbol_kinds)).release().ptr();
    // Kept as a Python string because a declared pass_by is compared with it through Python's own
    // comparison, whatever type it has.
    h->auto_text = nb::str("auto").release().ptr();
    h->one = nb::int_(1).release().ptr();
    return h;
}

}  // namespace

// Binds on first use, and again when the host has reloaded a module the
// handles came from. Replaced bindings are never freed: a run under way may
// still use them.
void load_host() {
    static tarn::HostBinding *binding = new tarn::HostBinding();
    // A null instance binds without asking changed(). If bind() throws, the assignment does not
    // happen and the previous binding, if there was one, stays in place.
    if (!instance || binding->changed()) instance = binding->bind(make_host);
}

// A caller that holds this reference across a rebind goes on reading the older Host, which is
// still allocated; a new call gets the new one.
const Host &host() { return *instance; }

}  // namespace arg_usage
