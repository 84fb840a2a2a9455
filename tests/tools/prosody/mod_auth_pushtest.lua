-- Authentication for the push client tests: the push service's SASL PLAIN identity is
-- "<sender id>@<push domain>", which is not an XMPP local part. This provider takes that identity
-- (any decimal sender at the configured domain) with the configured server key, and lets the
-- session continue under the sender id as its user name.
local new_sasl = require "util.sasl".new;

local key = module:get_option_string("pushtest_server_key");
local domain = module:get_option_string("pushtest_identity_domain");
local provider = {};

local function sender_of(identity)
	local sender, at_domain = identity:match("^(%d+)@(.+)$");
	if at_domain ~= domain then return nil; end
	return sender;
end

function provider.test_password(username, password) return password == key; end
function provider.user_exists(username) return true; end
function provider.get_password(username) return nil, "no passwords here"; end
function provider.set_password(username, password) return nil, "read-only"; end
function provider.create_user(username, password) return nil, "read-only"; end
function provider.delete_user(username) return nil, "read-only"; end
function provider.users() return function() return nil; end; end

function provider.get_sasl_handler()
	local handler = new_sasl(module.host, {
		nodeprep = false;
		plain_test = function(sasl, identity, password, realm)
			return sender_of(identity) ~= nil and password == key, true;
		end;
	});
	local process = handler.process;
	function handler:process(message)
		local status, result, text = process(self, message);
		if status == "success" and self.username then
			self.username = sender_of(self.username);
		end
		return status, result, text;
	end
	return handler;
end

module:provides("auth", provider);
