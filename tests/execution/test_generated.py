"""Generated functions (aliases, unpacking, displays, comprehensions, built-in
calls, loops, ``with``, nested functions and lambdas over five typed
parameters), run under the execution check: no parameter that the function
changes is typed ``const T&`` or passed by value, and no stack closure is
called after its frame returned."""

from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

from execution_helpers import check, generated_program


@settings(max_examples=150, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_generated_function_keeps_its_decisions(data):
    source, calls = generated_program(lambda options: data.draw(st.sampled_from(options)))
    note(source)
    result = check(source, calls)
    assert not result.errors
    assert not result.faults
