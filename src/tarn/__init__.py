"""tarn: an ahead-of-time compiler from Python to C++.

The native passes live in ``tarn.passes.suspend_split``, ``tarn.passes.cpp_mapping``,
``tarn.passes.arg_usage`` and ``tarn.analysis.guard_refine``. Everything else in
this package is a small stand-in for the host compiler that those modules plug
into: the IR, the pass framework, the type model, the built-in table, the
frontend, the printer and a toy type inference.
"""
